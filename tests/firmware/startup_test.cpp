// Both images wait out the crystal's start-up (2 ms) and the PLL's lock (200 us) at 8 MHz, as
// the datasheet gives them: the model sets each ready flag that long after its enable bit, and
// the images' polls see it at their next read.
#include <gtest/gtest.h>

#include <string>

#include "simulator.h"
#include "startup_times.h"
#include "stm32f103.h"

using namespace fwtest;

namespace {

class StartupTest : public ::testing::TestWithParam<std::string> {
protected:
    StartupTest() : sim_(std::string(FIRMWARE_DIR) + "/" + GetParam() + ".elf") {}
    sim::Simulator sim_;
};

TEST_P(StartupTest, hserdy_is_seen_2_ms_and_pllrdy_200_us_after_their_enables) {
    ASSERT_EQ(sim_.run_until_pc("Timer_1234_Init_ff", 100'000), sim::Stop::Reached);
    const auto& log = sim_.chip().log();
    const auto hse = startup_seen(log, stm32::RCC_CR, stm32::RCC_CR_HSEON, stm32::RCC_CR_HSERDY);
    const auto pll = startup_seen(log, stm32::RCC_CR, stm32::RCC_CR_PLLON, stm32::RCC_CR_PLLRDY);
    ASSERT_TRUE(hse && pll);
    // the poll's reads straddle the flag's cycle; one turn of the loop is a few cycles
    EXPECT_LT(hse->last_clear, hse->on + 16'000);
    EXPECT_GE(hse->first_set, hse->on + 16'000);
    EXPECT_LT(hse->first_set, hse->on + 16'000 + 20);
    EXPECT_LT(pll->last_clear, pll->on + 1'600);
    EXPECT_GE(pll->first_set, pll->on + 1'600);
    EXPECT_LT(pll->first_set, pll->on + 1'600 + 20);
}

INSTANTIATE_TEST_SUITE_P(Images, StartupTest, ::testing::Values("Tintelle", "Flimmer"),
                         [](const auto& info) { return info.param; });

}  // namespace
