// AFIO: the EXTI line sources, the remaps of the pins and the debug port's release.
#include "afio.h"

#include <fmt/format.h>

#include <algorithm>

namespace chip {

namespace {

enum RegId : std::uint16_t { EVCR, MAPR, EXTICR };

constexpr std::uint32_t EVOE = 1u << 7;

constexpr std::uint32_t kRemapBits = 0x001FFFFFu;  // MAPR bits 20:0; 23:21, 31:27 reserved

// The two-bit remap fields' settings that the reference manual marks "not used" (RM0008 9.4.2).
struct Unused {
    unsigned shift;
    unsigned value;
    const char* name;
};
constexpr Unused kUnused[] = {
    {4, 2, "USART3_REMAP (bits 5:4) = 10"},
    {6, 2, "TIM1_REMAP (bits 7:6) = 10"},
    {10, 1, "TIM3_REMAP (bits 11:10) = 01"},
    {13, 1, "CAN_REMAP (bits 14:13) = 01"},
};

// The remaps of blocks the model has no pins for: kept, and reported when set.
struct Field {
    std::uint32_t mask;
    const char* name;
};
constexpr Field kUnrouted[] = {
    {1u << 16, "TIM5CH4_IREMAP (bit 16): no TIM5 on this part"},
    {1u << 17, "ADC1_ETRGINJ_REMAP (bit 17)"},
    {1u << 18, "ADC1_ETRGREG_REMAP (bit 18)"},
    {1u << 19, "ADC2_ETRGINJ_REMAP (bit 19)"},
    {1u << 20, "ADC2_ETRGREG_REMAP (bit 20)"},
};

constexpr unsigned kPorts = 5;  // GPIOA..GPIOE

}  // namespace

std::vector<RegDesc> Afio::registers() const {
    return {{0x00, 4, EVCR, 0, "EVCR"},      {0x04, 4, MAPR, 0, "MAPR"},
            {0x08, 4, EXTICR, 0, "EXTICR1"}, {0x0C, 4, EXTICR, 1, "EXTICR2"},
            {0x10, 4, EXTICR, 2, "EXTICR3"}, {0x14, 4, EXTICR, 3, "EXTICR4"}};
}

// SWJ_CFG: 000 full SWJ (PA13 JTMS/SWDIO, PA14 JTCK/SWCLK, PA15 JTDI, PB3 JTDO, PB4 NJTRST held
// by the debug port), 001 without NJTRST, 010 SW-DP only (PA13, PA14), 100 all released; the
// other values change nothing (RM0008 9.3.5, 9.4.2).
void Afio::swj(unsigned cfg) {
    static constexpr std::uint8_t kHeld[5] = {0x1F, 0x0F, 0x03, 0,
                                              0};  // PA13, PA14, PA15, PB3, PB4
    if (cfg > 4 || cfg == 3) return;
    static constexpr Pin kPins[5] = {
        {Port::A, 13}, {Port::A, 14}, {Port::A, 15}, {Port::B, 3}, {Port::B, 4}};
    for (unsigned i = 0; i < 5; ++i) links().pins.hold(kPins[i], (kHeld[cfg] >> i) & 1u);
}

// The signals move to the pins of the new fields, at now().
void Afio::remap(std::uint32_t mapr) {
    mapr_ = mapr & kRemapBits;
    if (mapr_ == applied_ || !remap_) return;
    applied_ = mapr_;
    remap_(links().pins, mapr_);
}

void Afio::reset() {
    swj(0);  // the debug port has its pins after reset
    remap(0);
    evcr_ = 0;
    exticr_.fill(0);  // EXTI's own reset has every line on GPIOA
}

std::uint32_t Afio::peek(const Reg& r) const {
    switch (r.id) {
        case EVCR:
            return evcr_;
        case EXTICR:
            return exticr_[r.index];
        default:
            return mapr_;  // MAPR: SWJ_CFG is write-only
    }
}

void Afio::write(const Reg& r, std::uint32_t value) {
    switch (r.id) {
        case EVCR:
            evcr_ = value & 0xFFu;
            break;
        case EXTICR: {
            exticr_[r.index] = value & 0xFFFFu;
            for (unsigned f = 0; f < 4; ++f) {
                const unsigned port = (value >> (4 * f)) & 0xFu;
                exti_.select(4 * r.index + f, port);
            }
            break;
        }
        default:
            swj((value >> 24) & 7u);  // MAPR
            remap(value);
    }
}

std::optional<std::string> Afio::unsupported(const Reg& r, std::uint32_t value) const {
    std::string out;
    const auto add = [&out](const std::string& s) {
        if (!out.empty()) out += "; ";
        out += s;
    };
    if (r.id == MAPR) {
        for (const Unused& u : kUnused) {
            if (((value >> u.shift) & 3u) == u.value) {
                add(fmt::format("{} is not used on this part: the pins stay as without remap",
                                u.name));
            }
        }
        std::string unrouted;
        for (const Field& f : kUnrouted) {
            if (!(value & f.mask)) continue;
            if (!unrouted.empty()) unrouted += "; ";
            unrouted += f.name;
        }
        if (!unrouted.empty()) add(unrouted + ": not modelled, the bits are kept");
    } else if (r.id == EXTICR) {
        for (unsigned f = 0; f < 4; ++f) {
            const unsigned port = (value >> (4 * f)) & 0xFu;
            if (port >= kPorts) {
                add(
                    fmt::format("EXTI{} (bits {}:{}) = {}: no port P{} on this part, the line "
                                "watches no pin",
                                4 * r.index + f, 4 * f + 3, 4 * f, port,
                                static_cast<char>('A' + std::min(port, 25u))));
            }
        }
    } else if (r.id == EVCR && (value & EVOE)) {
        add("EVOE (bit 7): the Cortex event output is not modelled");
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace chip
