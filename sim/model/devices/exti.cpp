// EXTI: edge detection on the chosen pins, software triggers, pending bits and request lines.
#include "exti.h"

#include <iterator>

namespace chip {

namespace {

enum RegId : std::uint16_t { IMR, EMR, RTSR, FTSR, SWIER, PR };

constexpr std::uint32_t kLines = 0x7FFFF;  // lines 0..18

// The lines of each interrupt output, in irq_outputs() order.
constexpr std::uint32_t kGroups[] = {
    1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 0x03E0u, 0xFC00u, 1u << 16, 1u << 17, 1u << 18,
};

constexpr unsigned kPorts = 5;  // GPIOA..GPIOE on this part

Pin pin_of(unsigned line, unsigned port) {
    return {static_cast<Port>(port), static_cast<std::uint8_t>(line)};
}

}  // namespace

std::vector<const char*> Exti::irq_outputs() const {
    return {"LINE0",    "LINE1",      "LINE2",  "LINE3",  "LINE4",
            "LINES9_5", "LINES15_10", "LINE16", "LINE17", "LINE18"};
}

std::vector<RegDesc> Exti::registers() const {
    return {{0x00, 4, IMR, 0, "IMR"},   {0x04, 4, EMR, 0, "EMR"},     {0x08, 4, RTSR, 0, "RTSR"},
            {0x0C, 4, FTSR, 0, "FTSR"}, {0x10, 4, SWIER, 0, "SWIER"}, {0x14, 4, PR, 0, "PR"}};
}

void Exti::reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    port_.fill(0);
    seen_ = watched_ = 0;  // the pins' listeners went with their reset
}

// A line listens to its pin while it has a trigger, so that the pins of lines not in use cost
// nothing on their edges; it takes the pin's input bit when it begins.
void Exti::watch() {
    const std::uint32_t want = (rtsr_ | ftsr_) & 0xFFFFu;
    for (unsigned line = 0; line < 16; ++line) {
        const std::uint16_t bit = static_cast<std::uint16_t>(1u << line);
        const bool on = (want & bit) && port_[line] < kPorts;
        if (on == ((watched_ & bit) != 0)) continue;
        const Pin p = pin_of(line, port_[line]);
        if (on) {
            links().pins.listen(p, *this);
            seen_ =
                static_cast<std::uint16_t>(links().pins.input_bit(p) ? seen_ | bit : seen_ & ~bit);
        } else {
            links().pins.unlisten(p, *this);
        }
        watched_ ^= bit;
    }
}

void Exti::select(unsigned line, unsigned port) {
    if (line >= 16 || port == port_[line]) return;
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << line);
    if (watched_ & bit) {
        links().pins.unlisten(pin_of(line, port_[line]), *this);
        watched_ &= static_cast<std::uint16_t>(~bit);
    }
    port_[line] = static_cast<std::uint8_t>(port);
    watch();
}

void Exti::pin_changed(Pin p, Level /*level*/) {
    const unsigned line = p.n;
    if (static_cast<unsigned>(p.port) != port_[line]) return;
    const std::uint32_t bit = 1u << line;
    const bool now_high = links().pins.input_bit(p);
    if (now_high == ((seen_ & bit) != 0)) return;  // no edge for the input buffer
    seen_ ^= static_cast<std::uint16_t>(bit);
    if (now_high ? (rtsr_ & bit) : (ftsr_ & bit)) pend(bit);
}

void Exti::pend(std::uint32_t lines_hit) {
    const std::uint32_t set = lines_hit & imr_;
    if ((set & ~pr_) == 0) return;
    pr_ |= set;
    lines();
}

void Exti::lines() {
    std::uint64_t mask = 0, value = 0;
    for (unsigned g = 0; g < std::size(kGroups); ++g) {
        mask |= irq_mask(g);
        if (pr_ & kGroups[g]) value |= irq_mask(g);
    }
    links().irq.set(mask, value);
}

std::uint32_t Exti::peek(const Reg& r) const {
    switch (r.id) {
        case IMR:
            return imr_;
        case EMR:
            return emr_;
        case RTSR:
            return rtsr_;
        case FTSR:
            return ftsr_;
        case SWIER:
            return swier_;
        case PR:
            return pr_;
        default:
            return 0;
    }
}

void Exti::write(const Reg& r, std::uint32_t value) {
    const std::uint32_t v = value & kLines;
    switch (r.id) {
        case IMR:
            imr_ = v;
            break;
        case EMR:
            emr_ = v;
            break;
        case RTSR:
            rtsr_ = v;
            watch();
            break;
        case FTSR:
            ftsr_ = v;
            watch();
            break;
        case SWIER: {
            const std::uint32_t rising = v & ~swier_;
            swier_ = v;
            pend(rising);
            break;
        }
        case PR:
            pr_ &= ~v;
            swier_ &= ~v;
            lines();
            break;
        default:
            break;
    }
}

std::optional<std::string> Exti::unsupported(const Reg& r, std::uint32_t value) const {
    if (r.id == EMR && (value & kLines) != 0) {
        return "event requests to the core (WFE wake-up) are not modelled";
    }
    return std::nullopt;
}

// A poll of PR ends while a driven input or another event may still make an edge.
std::optional<Stuck> Exti::stuck(const Reg& r, bool events_pending) const {
    if (r.id == PR && events_pending) return std::nullopt;
    return Device::stuck(r, events_pending);
}

}  // namespace chip
