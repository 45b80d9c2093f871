// Clock tree set-up against the chip model: register sequence, resulting clock tree, queries.

#include "clock.h"

#include <climits>
#include <cstdint>
#include <string>

#include "chip_fixture.h"
#include "clock_private.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class ClockTest : public ChipTest {};

// One expected access, or a wait: reads of `a.addr` with `wait_flag` clear (one at least),
// then one read with it set whose value is a.value.
struct Step {
    Access a;
    std::uint32_t wait_flag = 0;
};

Step wait_for(std::uint32_t addr, std::uint32_t value, std::uint32_t flag) {
    return {R32(addr, value), flag};
}

// Empty when the log follows the steps exactly; otherwise where it departs.
std::string departure(const std::vector<Access>& log, const std::vector<Step>& steps) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        if (s.wait_flag != 0) {
            std::size_t polls = 0;
            while (i < log.size() && log[i].addr == s.a.addr && log[i].dir == Dir::Read &&
                   (log[i].value & s.wait_flag) == 0) {
                ++i;
                ++polls;
            }
            if (polls == 0) {
                return "step " + std::to_string(k) + ": no poll with the flag still clear";
            }
        }
        if (i >= log.size()) {
            return "log ends before step " + std::to_string(k);
        }
        if (!(log[i] == s.a)) {
            return "step " + std::to_string(k) + ": got " + ::testing::PrintToString(log[i]) +
                   ", expected " + ::testing::PrintToString(s.a);
        }
        ++i;
    }
    return i == log.size() ? "" : "extra accesses after the last step";
}

TEST_F(ClockTest, configure_makes_exactly_the_fifteen_steps) {
    CLOCK_Configure();

    const std::vector<Step> steps = {
        {W32(RCC_CR, 0x00000083)},    // 1 HSION, HSITRIM 16
        {W32(RCC_CFGR, 0)},           // 2
        {W32(RCC_CIR, 0)},            // 3
        {W32(RCC_CFGR, 0x001D8400)},  // 4 PLLMUL x9, PLLSRC HSE, ADCPRE /6, PPRE1 /2
        {R32(RCC_CFGR, 0x001D8400)},  // 5 |= HPRE for divider 1 (0)
        {W32(RCC_CFGR, 0x001D8400)},
        {W32(FLASH_ACR, 0)},  // 6
        {R32(FLASH_ACR, 0)},  // 7 LATENCY 2
        {W32(FLASH_ACR, 0x2)},
        {R32(RCC_CR, 0x00000083)},  // 8 HSEON
        {W32(RCC_CR, 0x00010083)},
        wait_for(RCC_CR, 0x00030083, RCC_CR_HSERDY),  // 9
        {R32(RCC_CR, 0x00030083)},                    // 10 PLLON
        {W32(RCC_CR, 0x01030083)},
        wait_for(RCC_CR, 0x03030083, RCC_CR_PLLRDY),  // 11
        {R32(RCC_CFGR, 0x001D8400)},                  // 12 SW cleared
        {W32(RCC_CFGR, 0x001D8400)},
        {R32(RCC_CFGR, 0x001D8400)},  // 13 SW = PLL
        {W32(RCC_CFGR, 0x001D8402)},
        {R32(RCC_CFGR, 0x001D840A)},  // 14 USBPRE (SWS now shows the PLL)
        {W32(RCC_CFGR, 0x005D840A)},
        {R32(FLASH_ACR, 0x2)},  // 15 PRFTBE
        {W32(FLASH_ACR, 0x12)},
    };
    EXPECT_EQ(departure(unstamped(chip_.log()), steps), "");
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
