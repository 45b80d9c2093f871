// The core's interrupt controller (NVIC).
#include "nvic.h"

#include <fmt/format.h>

namespace chip {

namespace {

enum RegId : std::uint16_t { ISER, ICER, ISPR, ICPR, IABR, IPR };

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
    controller().reset_irqs();
}

// Request lines are level signals; a rising line pends its interrupt, and the pending state
// stays whether or not the interrupt is enabled.
void Nvic::lines_rose(std::uint64_t rising) {
    controller().pend_irqs(rising);
}

std::uint32_t Nvic::peek(const Reg& r) const {
    const ExceptionController& c = controller();
    switch (r.id) {
        case ISER:
        case ICER:
            return word(c.irq_enabled(), r.index);
        case ISPR:
        case ICPR:
            return word(c.irq_pending(), r.index);
        case IABR:
            return word(c.irq_active(), r.index);
        case IPR:
            return c.priority_byte(kIrq0 + r.index);
        default:
            return 0;
    }
}

void Nvic::write(const Reg& r, std::uint32_t v) {
    links().events.core_config_changed();
    ExceptionController& c = controller();
    const std::uint64_t bits = r.id == IPR ? 0 : static_cast<std::uint64_t>(v) << (32 * r.index);
    switch (r.id) {
        case ISER:
            c.enable_irqs(bits);
            break;
        case ICER:
            c.disable_irqs(bits);
            break;
        case ISPR:
            c.pend_irqs(bits);
            break;
        case ICPR:
            // A line still asserted pends again at once: the request is a level.
            c.clear_irqs(bits);
            break;
        case IABR:
            break;  // read-only
        case IPR:
            // bits 3:0 not implemented
            c.set_priority_byte(kIrq0 + r.index, static_cast<std::uint8_t>(v & 0xF0u));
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

}  // namespace chip
