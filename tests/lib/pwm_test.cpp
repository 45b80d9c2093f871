// PWM set-up and duty against the chip model.

#include <cstdint>
#include <string>

#include "GPIO.h"
#include "Timer_1234.h"
#include "chip_fixture.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class PwmTest : public ChipTest {};

struct ChannelCase {
    TimerBlock* timer;
    int channel;
    std::uint32_t ccmr;        // mode register of the channel
    std::uint16_t ccmr_value;  // from reset
    std::uint16_t ccer_value;
    bool moe;
    friend void PrintTo(const ChannelCase& c, std::ostream* os) {
        *os << "TIM at 0x" << std::hex << periph::base(c.timer) << std::dec << " channel "
            << c.channel;
    }
};

class PwmChannelTable : public PwmTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(PwmChannelTable, puts_the_channel_in_pwm_mode_1_active_high_and_enabled) {
    const ChannelCase& c = GetParam();
    const std::uint32_t base = periph::base(c.timer);
    EXPECT_EQ(PWM_Init_ff(c.timer, c.channel, 720), 720);
    EXPECT_EQ(chip_.peek(base + TIM_PSC), 0u);
    EXPECT_EQ(chip_.peek(base + TIM_ARR), 719u);
    EXPECT_EQ(chip_.peek(base + TIM_CR1), 0x0011u);
    EXPECT_EQ(chip_.peek(c.ccmr), c.ccmr_value);
    EXPECT_EQ(chip_.peek(base + TIM_CCER), c.ccer_value);
    EXPECT_EQ(chip_.peek(base + TIM_CCR1 + 4u * static_cast<unsigned>(c.channel - 1)), 0u);
    const auto bdtr_writes = writes_to(chip_.log(), base + TIM_BDTR);
    EXPECT_EQ(bdtr_writes.size(), c.moe ? 1u : 0u);
    if (c.moe) {
        EXPECT_EQ(chip_.peek(base + TIM_BDTR), TIM_BDTR_MOE);
    }
    // the step count is read back from the timer
    EXPECT_EQ(chip_.log().back(),
              (Access{chip_.log().back().cycle, base + TIM_ARR, 2, 719, Dir::Read}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PwmChannelTable,
    ::testing::Values(ChannelCase{TIM1, 1, TIM1_BASE + TIM_CCMR1, 0x0060, 0x0001, true},
                      ChannelCase{TIM2, 2, TIM2_BASE + TIM_CCMR1, 0x6000, 0x0010, false},
                      ChannelCase{TIM3, 3, TIM3_BASE + TIM_CCMR2, 0x0060, 0x0100, false},
                      ChannelCase{TIM4, 4, TIM4_BASE + TIM_CCMR2, 0x6000, 0x1000, false},
                      ChannelCase{TIM1, 3, TIM1_BASE + TIM_CCMR2, 0x0060, 0x0100, true}));

TEST_F(PwmTest, rewrites_only_the_channel_fields_of_the_mode_and_enable_registers) {
    Timer_1234_Init_ff(TIM2, 720);
    // channel 1 as input capture with a filter, channel 2 with preload, fast enable and CC2P
    chip_.write(TIM2_BASE + TIM_CCMR1, 2, 0xFC0D | 0x0000);  // OC2CE|OC2M=111|OC2PE|OC2FE|CC2S=00
    chip_.write(TIM2_BASE + TIM_CCER, 2, 0x0023);            // CC1E, CC1P, CC2P
    PWM_Init_ff(TIM2, 2, 720);
    // CC2S cleared, OC2M = 110, OC2CE/OC2PE/OC2FE kept; channel 1 untouched
    EXPECT_EQ(chip_.peek(TIM2_BASE + TIM_CCMR1), 0xEC0Du);
    EXPECT_EQ(chip_.peek(TIM2_BASE + TIM_CCER), 0x0013u);
}

// From a channel left as an input with a prescaler (CCxS 11, OCxM bits 111) and an inverted,
// enabled output: each field is cleared or set by its own read-modify-write, in order.
struct FieldOrderCase {
    int channel;
    std::uint32_t ccmr;
    std::uint16_t half;  // the channel's field positions: 0x00FF or 0xFF00
    friend void PrintTo(const FieldOrderCase& c, std::ostream* os) {
        *os << "channel " << c.channel;
    }
};

class PwmFieldOrderTable : public PwmTest, public ::testing::WithParamInterface<FieldOrderCase> {};

TEST_P(PwmFieldOrderTable, clears_ccxs_then_ocxm_then_sets_pwm1_then_clears_ccxp_then_sets_ccxe) {
    const FieldOrderCase& c = GetParam();
    const std::uint32_t ccer = TIM2_BASE + TIM_CCER;
    const unsigned k = c.half == 0x00FF ? 0 : 8;
    const auto at = [k](unsigned v) { return static_cast<std::uint16_t>(v << k); };
    const auto pe = [&c](unsigned v) {
        return static_cast<std::uint16_t>(v << (4 * (c.channel - 1)));
    };
    Timer_1234_Init_ff(TIM2, 720);
    chip_.write(c.ccmr, 2, at(0x77));  // OCxM/ICxF bits 111, OCxFE, CCxS 11
    chip_.write(ccer, 2, pe(0x3));     // CCxP, CCxE
    // the preset's CCxS 11 (a capture from TRC) is noted by the model; the library's own
    // accesses must leave none (TearDown)
    ASSERT_EQ(chip_.reports().size(), 1u);
    EXPECT_NE(chip_.reports()[0].text.find("S = 3 (input from TRC)"), std::string::npos);
    chip_.clear_reports();
    forget();
    PWM_Init_ff(TIM2, c.channel, 720);
    std::vector<Access> channel_part;
    for (const Access& a : unstamped(chip_.log())) {
        if (a.addr == c.ccmr || a.addr == ccer) {
            channel_part.push_back(a);
        }
    }
    const std::vector<Access> expected = {
        R16(c.ccmr, at(0x77)), W16(c.ccmr, at(0x74)),  // CCxS 00: an output
        R16(c.ccmr, at(0x74)), W16(c.ccmr, at(0x04)),  // OCxM cleared
        R16(c.ccmr, at(0x04)), W16(c.ccmr, at(0x64)),  // OCxM 110: PWM mode 1
        R16(ccer, pe(0x3)),    W16(ccer, pe(0x1)),     // CCxP cleared: active high
        R16(ccer, pe(0x1)),    W16(ccer, pe(0x1)),     // CCxE set
    };
    EXPECT_EQ(channel_part, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PwmFieldOrderTable,
                         ::testing::Values(FieldOrderCase{1, TIM2_BASE + TIM_CCMR1, 0x00FF},
                                           FieldOrderCase{2, TIM2_BASE + TIM_CCMR1, 0xFF00},
                                           FieldOrderCase{3, TIM2_BASE + TIM_CCMR2, 0x00FF},
                                           FieldOrderCase{4, TIM2_BASE + TIM_CCMR2, 0xFF00}));

TEST_F(PwmTest, from_reset_the_enable_write_comes_after_the_polarity_write) {
    PWM_Init_ff(TIM3, 3, 720);
    EXPECT_EQ(writes_to(chip_.log(), TIM3_BASE + TIM_CCER),
              (std::vector<Access>{W16(TIM3_BASE + TIM_CCER, 0x0000),
                                   W16(TIM3_BASE + TIM_CCER, 0x0100)}));
}

TEST_F(PwmTest, a_channel_outside_1_to_4_configures_no_channel) {
    for (int channel : {0, 5, -1}) {
        EXPECT_EQ(PWM_Init_ff(TIM1, channel, 720), 720) << channel;
        EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_CCMR1), 0u);
        EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_CCMR2), 0u);
        EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_CCER), 0u);
        EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_BDTR), TIM_BDTR_MOE);  // still set for TIM1
        EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_CR1), 0x0011u);
    }
}

TEST_F(PwmTest, period_0_gives_a_full_16_bit_reload_and_result_0) {
    EXPECT_EQ(PWM_Init_ff(TIM3, 3, 0), 0);
    EXPECT_EQ(chip_.peek(TIM3_BASE + TIM_ARR), 0xFFFFu);
}

TEST_F(PwmTest, two_channels_of_one_timer_keep_each_other) {
    PWM_Init_ff(TIM4, 1, 720);
    PWM_Init_ff(TIM4, 2, 720);
    EXPECT_EQ(chip_.peek(TIM4_BASE + TIM_CCMR1), 0x6060u);
    EXPECT_EQ(chip_.peek(TIM4_BASE + TIM_CCER), 0x0011u);
}

TEST_F(PwmTest, set_value_is_one_16_bit_store_of_the_low_half) {
    PWM_Init_ff(TIM3, 3, 720);
    forget();
    PWM_Set_Value_TIM3_Ch3(0x12345);
    EXPECT_EQ(unstamped(chip_.log()), std::vector<Access>{W16(TIM3_BASE + TIM_CCR3, 0x2345)});
}

// Counting down, PWM mode 1 holds the output high while CNT <= CCR: CCR + 1 of ARR + 1 steps.
class PwmDutyTable : public PwmTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PwmDutyTable, pb0_is_high_for_ccr_plus_1_of_720_cycles_over_several_periods) {
    const std::uint32_t ccr = GetParam();
    PWM_Init_ff(TIM3, 3, 720);
    PWM_Set_Value_TIM3_Ch3(ccr);
    GPIO_Configure(GPIOB, 0, 'o', 2);  // PB0 carries TIM3 CH3
    const std::uint64_t from = chip_.now();
    const std::uint64_t to = from + 720 * 8;
    chip_.advance(to);

    // Sum the high time of PB0 over whole periods, from the first edge after set-up.
    std::vector<chip::PinEdge> edges;
    for (const chip::PinEdge& e : chip_.edges()) {
        if (e.pin == chip::Pin{chip::Port::B, 0} && e.cycle > from) {
            edges.push_back(e);
        }
    }
    const std::uint32_t expected_high = ccr >= 719 ? 720 : ccr + 1;
    if (expected_high == 720) {
        // high throughout: no falling edge once running
        for (const auto& e : edges) {
            EXPECT_NE(e.level, chip::Level::Low) << "falling edge at " << e.cycle;
        }
        EXPECT_EQ(chip_.pin({chip::Port::B, 0}), chip::Level::High);
        return;
    }
    ASSERT_GE(edges.size(), 12u);
    std::size_t k = 0;
    while (edges[k].level != chip::Level::High) {
        ++k;
    }
    int periods = 0;
    for (; k + 2 < edges.size(); k += 2, ++periods) {
        ASSERT_EQ(edges[k].level, chip::Level::High);
        ASSERT_EQ(edges[k + 1].level, chip::Level::Low);
        EXPECT_EQ(edges[k + 1].cycle - edges[k].cycle, expected_high) << "period " << periods;
        EXPECT_EQ(edges[k + 2].cycle - edges[k].cycle, 720u) << "period " << periods;
    }
    EXPECT_GE(periods, 5);
}

INSTANTIATE_TEST_SUITE_P(Table, PwmDutyTable, ::testing::Values(0u, 359u, 718u, 719u, 720u));

}  // namespace
