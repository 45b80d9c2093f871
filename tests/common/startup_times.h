// Where a log shows the clocks' start-up: the write that set HSEON (or PLLON), and the first
// read of RCC_CR after it that shows HSERDY (or PLLRDY), with the last read that did not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chip.h"

namespace fwtest {

struct StartupSeen {
    std::uint64_t on;          // cycle of the write that set the enable bit
    std::uint64_t last_clear;  // cycle of the last read of RCC_CR with the ready flag clear
    std::uint64_t first_set;   // cycle of the first read with it set
};

inline std::optional<StartupSeen> startup_seen(const std::vector<chip::Access>& log,
                                               std::uint32_t rcc_cr, std::uint32_t on_bit,
                                               std::uint32_t ready_bit) {
    std::optional<std::uint64_t> on, clear;
    for (const chip::Access& a : log) {
        if (a.addr != rcc_cr) continue;
        if (!on) {
            if (a.dir == chip::Dir::Write && (a.value & on_bit)) on = a.cycle;
            continue;
        }
        if (a.dir != chip::Dir::Read) continue;
        if (!(a.value & ready_bit)) {
            clear = a.cycle;
        } else if (clear) {
            return StartupSeen{*on, *clear, a.cycle};
        }
    }
    return std::nullopt;
}

}  // namespace fwtest
