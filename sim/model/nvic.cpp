// The core's interrupt controller (NVIC).
#include "nvic.h"

#include <fmt/format.h>

namespace chip {

namespace {

enum RegId : std::uint16_t { ISER, ICER, ISPR, ICPR, IABR, IPR };

constexpr std::uint64_t kIrqMask = (1ull << kIrqCount) - 1;

std::uint32_t word(std::uint64_t bits, unsigned w) {
    return static_cast<std::uint32_t>(bits >> (32 * w));
}

}  // namespace

std::vector<RegDesc> Nvic::registers() const {
    std::vector<RegDesc> regs;
    static constexpr struct {
        std::uint32_t offset;
        RegId id;
        const char* name;
    } kWords[5] = {{0x000, ISER, "ISER"},
                   {0x080, ICER, "ICER"},
                   {0x100, ISPR, "ISPR"},
                   {0x180, ICPR, "ICPR"},
                   {0x200, IABR, "IABR"}};
    for (const auto& d : kWords) {
        for (unsigned w = 0; w < 2; ++w) {
            regs.push_back({d.offset + 4 * w, 4, d.id, static_cast<std::uint8_t>(w),
                            fmt::format("{}{}", d.name, w)});
        }
    }
    for (unsigned n = 0; n < kIrqCount; ++n) {
        regs.push_back({0x300 + n, 1, IPR, static_cast<std::uint8_t>(n), fmt::format("IPR{}", n)});
    }
    return regs;
}

void Nvic::connected() {
    links().irq.connect(this);
}

void Nvic::reset() {
    pending_ = enabled_ = active_ = 0;
    ipr_.fill(0);
}

// Request lines are level signals; a rising line pends its interrupt, and the pending state
// stays whether or not the interrupt is enabled.
void Nvic::lines_rose(std::uint64_t rising) {
    pending_ |= rising;
}

std::uint32_t Nvic::peek(const Reg& r) const {
    switch (r.id) {
        case ISER:
        case ICER:
            return word(enabled_, r.index);
        case ISPR:
        case ICPR:
            return word(pending_, r.index);
        case IABR:
            return word(active_, r.index);
        case IPR:
            return ipr_[r.index];
        default:
            return 0;
    }
}

void Nvic::write(const Reg& r, std::uint32_t v) {
    links().events.core_config_changed();
    const std::uint64_t bits =
        r.id == IPR ? 0 : (static_cast<std::uint64_t>(v) << (32 * r.index)) & kIrqMask;
    switch (r.id) {
        case ISER:
            enabled_ |= bits;
            break;
        case ICER:
            enabled_ &= ~bits;
            break;
        case ISPR:
            pending_ |= bits;
            break;
        case ICPR:
            // A line still asserted pends again at once: the request is a level.
            pending_ &= ~bits;
            pending_ |= bits & links().irq.level() & ~active_;
            break;
        case IABR:
            break;  // read-only
        case IPR:
            ipr_[r.index] = static_cast<std::uint8_t>(v & 0xF0u);  // bits 3:0 not implemented
            break;
        default:
            break;
    }
}

// Pending and active bits change with the request lines: a poll on them may end while any
// event is to come.
std::optional<Stuck> Nvic::stuck(const Reg& r, bool events_pending) const {
    if ((r.id == ISPR || r.id == ICPR || r.id == IABR) && events_pending) return std::nullopt;
    return Device::stuck(r, events_pending);
}

// Priority bytes also take aligned halfword and word accesses, several priorities at once.
bool Nvic::joined(const Reg& r) const {
    return r.id == IPR;
}

void Nvic::acknowledge(unsigned irq) {
    if (irq >= kIrqCount) return;
    pending_ &= ~(1ull << irq);
    active_ |= 1ull << irq;
}

void Nvic::complete(unsigned irq) {
    if (irq >= kIrqCount) return;
    const std::uint64_t bit = 1ull << irq;
    active_ &= ~bit;
    if (links().irq.level() & bit) pending_ |= bit;
}

}  // namespace chip
