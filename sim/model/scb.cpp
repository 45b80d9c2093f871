// System control block: SCB_AIRCR, SCB_SHPR1-3, SCB_SHCSR.
#include "scb.h"

namespace chip {

namespace {

enum RegId : std::uint16_t { AIRCR, SHPR, SHCSR };

constexpr std::uint32_t kVectKey = 0x05FAu;
constexpr std::uint32_t kVectKeyStat = 0xFA05u;
constexpr unsigned PRIGROUP_SHIFT = 8;
constexpr std::uint32_t PRIGROUP = 7u << PRIGROUP_SHIFT;
// SHCSR: the fault and system handler active/pending bits and the three fault enables.
constexpr std::uint32_t SHCSR_RW = 0x0007FD8Bu;
// SHPR1: MemManage, BusFault, UsageFault; SHPR2: SVCall; SHPR3: DebugMonitor, PendSV, SysTick.
// Each priority byte implements bits 7:4; the bytes of reserved exceptions read 0.
constexpr std::array<std::uint32_t, 3> SHPR_RW = {0x00F0F0F0u, 0xF0000000u, 0xF0F000F0u};

}  // namespace

std::vector<RegDesc> Scb::registers() const {
    return {{0x0C, 4, AIRCR, 0, "AIRCR"},
            {0x18, 4, SHPR, 0, "SHPR1"},
            {0x1C, 4, SHPR, 1, "SHPR2"},
            {0x20, 4, SHPR, 2, "SHPR3"},
            {0x24, 4, SHCSR, 0, "SHCSR"}};
}

void Scb::reset() {
    prigroup_ = 0;
    shcsr_ = 0;
    shpr_.fill(0);
}

std::uint32_t Scb::aircr() const {
    return (kVectKeyStat << 16) | (prigroup_ << PRIGROUP_SHIFT);
}

std::uint8_t Scb::system_priority(unsigned n) const {
    if (n < 4 || n > 15) return 0;
    return static_cast<std::uint8_t>(shpr_[(n - 4) / 4] >> (8 * ((n - 4) % 4)));
}

std::uint32_t Scb::peek(const Reg& r) const {
    switch (r.id) {
        case AIRCR:
            return aircr();
        case SHPR:
            return shpr_[r.index];
        case SHCSR:
            return shcsr_;
        default:
            return 0;
    }
}

void Scb::write(const Reg& r, std::uint32_t v) {
    switch (r.id) {
        case AIRCR:
            // Without the key in bits 31:16 the processor ignores the write.
            if ((v >> 16) == kVectKey) prigroup_ = (v & PRIGROUP) >> PRIGROUP_SHIFT;
            break;
        case SHPR:
            shpr_[r.index] = v & SHPR_RW[r.index];
            break;
        case SHCSR:
            shcsr_ = v & SHCSR_RW;
            break;
        default:
            break;
    }
}

}  // namespace chip
