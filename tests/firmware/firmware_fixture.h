// Helpers shared by the tests of the real images in the simulator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "simulator.h"
#include "stm32f103.h"

namespace fwtest {

// Cycle of the first store to the timer's TIMx_CR1: the one that starts its counter.
inline std::uint64_t counter_start(const sim::Simulator& sim,
                                   std::uint32_t timer_base = stm32::TIM4_BASE) {
    for (const chip::Access& a : sim.chip().log()) {
        if (a.addr == timer_base + stm32::TIM_CR1 && a.dir == chip::Dir::Write) {
            return a.cycle;
        }
    }
    ADD_FAILURE() << "the timer at 0x" << std::hex << timer_base << " was never started";
    return 0;
}

// A real image of the cross build.
inline std::string image_path(const std::string& name) {
    return std::string(FIRMWARE_DIR) + "/" + name + ".elf";
}

// A variant of a real image built for the tests (tests/images).
inline std::string variant_path(const std::string& name) {
    return std::string(FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

}  // namespace fwtest
