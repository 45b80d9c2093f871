// Clock tree set-up against the chip model: register sequence, resulting clock tree, queries.

#include "clock.h"

#include <climits>
#include <cstdint>
#include <string>

#include "chip_fixture.h"
#include "clock_private.h"
#include "clock_steps.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class ClockTest : public ChipTest {};

TEST_F(ClockTest, configure_makes_exactly_the_fifteen_steps) {
    CLOCK_Configure();
    EXPECT_EQ(departure(unstamped(chip_.log()), clock_configure_steps()), "");
}

TEST_F(ClockTest, configure_reaches_72_mhz_from_the_crystal) {
    CLOCK_Configure();
    const chip::ClockTree t = chip_.clocks();
    EXPECT_STREQ(t.sysclk_source, "PLL");
    EXPECT_STREQ(t.pll_source, "HSE");
    EXPECT_EQ(t.pll_mul, 9u);
    EXPECT_EQ(t.sysclk, 72'000'000u);
    EXPECT_EQ(t.hclk, 72'000'000u);
    EXPECT_EQ(t.pclk1, 36'000'000u);
    EXPECT_EQ(t.pclk2, 72'000'000u);
    EXPECT_EQ(t.timclk_apb1, 72'000'000u);
    EXPECT_EQ(t.timclk_apb2, 72'000'000u);
    EXPECT_EQ(t.flash_latency, 2u);
    EXPECT_TRUE(t.prefetch);
    EXPECT_TRUE(t.hsi_on);
    EXPECT_TRUE(t.hse_on);
    EXPECT_TRUE(t.pll_on);
}

class ClockNoCrystalTest : public ChipTest {
protected:
    ClockNoCrystalTest() : ChipTest(chip::Options{.crystal = false}) {}
};

TEST_F(ClockNoCrystalTest, configure_never_returns_without_a_crystal) {
    try {
        CLOCK_Configure();
        FAIL() << "CLOCK_Configure returned without a crystal";
    } catch (const chip::Stall& s) {
        EXPECT_EQ(s.addr, RCC_CR);
        EXPECT_EQ(s.reg_name, "RCC_CR");
        EXPECT_NE(s.bit_name.find("HSERDY"), std::string::npos) << s.bit_name;
        EXPECT_NE(std::string(s.what()).find("HSERDY"), std::string::npos) << s.what();
    }
    // it stopped in the HSERDY wait: the PLL was never switched on
    EXPECT_EQ(chip_.peek(RCC_CR) & RCC_CR_PLLON, 0u);
    EXPECT_STREQ(chip_.clocks().sysclk_source, "HSI");
}

struct HpreCase {
    std::int32_t divider;
    std::uint32_t field;
    friend void PrintTo(const HpreCase& c, std::ostream* os) { *os << c.divider; }
};

class HpreTest : public ::testing::TestWithParam<HpreCase> {};

TEST_P(HpreTest, selects_smallest_ahb_divider_at_least_the_wanted_one) {
    EXPECT_EQ(CLOCK_HPRECompute(GetParam().divider), GetParam().field)
        << "divider " << GetParam().divider;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HpreTest,
    ::testing::Values(HpreCase{1, 0x00}, HpreCase{0, 0x00}, HpreCase{-5, 0x00},
                      HpreCase{INT_MIN, 0x00}, HpreCase{2, 0x80}, HpreCase{3, 0x90},
                      HpreCase{4, 0x90}, HpreCase{5, 0xA0}, HpreCase{8, 0xA0}, HpreCase{9, 0xB0},
                      HpreCase{16, 0xB0}, HpreCase{17, 0xC0}, HpreCase{32, 0xC0},
                      HpreCase{64, 0xC0}, HpreCase{65, 0xD0}, HpreCase{128, 0xD0},
                      HpreCase{129, 0xE0}, HpreCase{256, 0xE0}, HpreCase{257, 0xF0},
                      HpreCase{512, 0xF0}, HpreCase{1000, 0xF0}, HpreCase{INT_MAX, 0xF0}));

TEST_F(ClockTest, queries_report_72_mhz_for_every_timer_and_any_handle_without_a_register_read) {
    EXPECT_EQ(CLOCK_GetHCLK(), 72'000'000u);
    for (TimerBlock* t :
         {TIM1, TIM2, TIM3, TIM4, TIM8, reinterpret_cast<TimerBlock*>(stm32::GPIOA_BASE)}) {
        EXPECT_EQ(CLOCK_GetTIMCLK(t), 72'000'000u) << periph::base(t);
    }
    EXPECT_TRUE(chip_.log().empty());
}

}  // namespace
