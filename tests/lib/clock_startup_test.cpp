// The clock set-up waits out the crystal's start-up and the PLL's lock, as long as the
// datasheet gives them, in cycles of the 8 MHz HSI that runs meanwhile.
#include <gtest/gtest.h>

#include "chip_fixture.h"
#include "clock.h"
#include "startup_times.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class ClockStartupTest : public ChipTest {};

TEST_F(ClockStartupTest, hserdy_comes_2_ms_after_hseon_and_pllrdy_200_us_after_pllon) {
    CLOCK_Configure();
    const auto hse = startup_seen(chip_.log(), RCC_CR, RCC_CR_HSEON, RCC_CR_HSERDY);
    const auto pll = startup_seen(chip_.log(), RCC_CR, RCC_CR_PLLON, RCC_CR_PLLRDY);
    ASSERT_TRUE(hse.has_value());
    ASSERT_TRUE(pll.has_value());
    // on the host, time passes in a poll to the model's next event: the flag's own cycle
    EXPECT_EQ(hse->first_set - hse->on, 16'000u);
    EXPECT_EQ(pll->first_set - pll->on, 1'600u);
    EXPECT_LT(hse->last_clear, hse->on + 16'000);
    EXPECT_LT(pll->last_clear, pll->on + 1'600);
    EXPECT_GE(chip_.now(), 17'600u);
}

class ClockStartupFigures : public ChipTest {
protected:
    ClockStartupFigures() : ChipTest(chip::Options{.hse_startup_us = 1500, .pll_lock_us = 100}) {}
};

TEST_F(ClockStartupFigures, the_start_up_figures_are_settable) {
    CLOCK_Configure();
    const auto hse = startup_seen(chip_.log(), RCC_CR, RCC_CR_HSEON, RCC_CR_HSERDY);
    const auto pll = startup_seen(chip_.log(), RCC_CR, RCC_CR_PLLON, RCC_CR_PLLRDY);
    ASSERT_TRUE(hse && pll);
    EXPECT_EQ(hse->first_set - hse->on, 12'000u);
    EXPECT_EQ(pll->first_set - pll->on, 800u);
}

}  // namespace
