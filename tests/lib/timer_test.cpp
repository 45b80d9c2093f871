// Timer base and update interrupt against the chip model.

#include "timer.h"

#include <cstdint>

#include "Timer_1234.h"
#include "chip_fixture.h"
#include "nvic.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class TimerTest : public ChipTest {};

TimerBlock* no_timer() {
    return reinterpret_cast<TimerBlock*>(stm32::GPIOA_BASE);
}

int g_calls = 0;
void count_call() {
    ++g_calls;
}

// ---- Timer_1234_Init_ff ------------------------------------------------------------------------

struct DurationCase {
    std::uint32_t duration;
    std::uint16_t psc;
    std::uint16_t arr;     // = CNT
    std::uint64_t first;   // cycles from the CR1 store to the first update
    std::uint64_t period;  // cycles between later updates
    friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.duration; }
};

class DurationTable : public TimerTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(DurationTable, sets_prescaler_and_reload_and_updates_at_the_computed_cycles) {
    const DurationCase& c = GetParam();
    Timer_1234_Init_ff(TIM4, c.duration);

    const auto log = unstamped(chip_.log());
    const std::vector<Access> expected = {
        R32(RCC_APB1ENR, 0),
        W32(RCC_APB1ENR, RCC_APB1ENR_TIM4EN),
        W16(TIM4_BASE + TIM_PSC, c.psc),
        W16(TIM4_BASE + TIM_ARR, c.arr),
        W16(TIM4_BASE + TIM_CNT, c.arr),
        W16(TIM4_BASE + TIM_CR1, 0x0011),
    };
    EXPECT_EQ(log, expected);

    const std::uint64_t start = chip_.log().back().cycle;  // the CR1 store starts the counter
    const std::uint64_t first = chip_.device<chip::Timer>(4).next_update();
    EXPECT_EQ(first - start, c.first);
    chip_.advance(first);
    EXPECT_EQ(chip_.peek(TIM4_BASE + TIM_SR) & TIM_SR_UIF, TIM_SR_UIF);
    const std::uint64_t second = chip_.device<chip::Timer>(4).next_update();
    EXPECT_EQ(second - first, c.period);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedValues, DurationTable,
    ::testing::Values(
        // the first period runs with the prescaler of reset (1): reload + 1 cycles
        DurationCase{6552, 0, 6551, 6552, 6552}, DurationCase{720, 0, 719, 720, 720},
        DurationCase{7200000, 109, 65453, 65454, 7199940},
        DurationCase{65535, 0, 65534, 65535, 65535}, DurationCase{65536, 1, 32767, 32768, 65536},
        DurationCase{131071, 1, 65534, 65535, 131070},
        DurationCase{0xFFFFFFFF, 0xFFFF, 0xFFFE, 65535, 4294901760ull},
        DurationCase{0, 0, 0xFFFF, 65536, 65536}));

TEST_F(TimerTest, every_later_update_of_the_blink_timer_comes_7199940_cycles_after_the_last) {
    Timer_1234_Init_ff(TIM4, 7200000);
    const std::uint64_t start = chip_.log().back().cycle;
    std::uint64_t t = chip_.device<chip::Timer>(4).next_update();
    EXPECT_EQ(t - start, 65454u);
    for (int n = 2; n <= 6; ++n) {
        chip_.advance(t);
        const std::uint64_t next = chip_.device<chip::Timer>(4).next_update();
        EXPECT_EQ(next - t, 7199940u) << "update " << n;
        t = next;
    }
}

TEST_F(TimerTest, each_timer_gets_its_own_clock_enable) {
    struct {
        TimerBlock* t;
        std::uint32_t reg;
        std::uint32_t bit;
    } const cases[] = {{TIM1, RCC_APB2ENR, RCC_APB2ENR_TIM1EN},
                       {TIM2, RCC_APB1ENR, RCC_APB1ENR_TIM2EN},
                       {TIM3, RCC_APB1ENR, RCC_APB1ENR_TIM3EN},
                       {TIM4, RCC_APB1ENR, RCC_APB1ENR_TIM4EN}};
    std::uint32_t apb1 = 0;
    for (const auto& c : cases) {
        Timer_1234_Init_ff(c.t, 720);
        if (c.reg == RCC_APB1ENR) {
            apb1 |= c.bit;
        }
        EXPECT_EQ(chip_.peek(c.reg) & c.bit, c.bit);
        EXPECT_EQ(chip_.peek(periph::base(c.t) + TIM_CR1), 0x0011u);
    }
    EXPECT_EQ(chip_.peek(RCC_APB1ENR), apb1);
    EXPECT_EQ(chip_.peek(RCC_APB2ENR), RCC_APB2ENR_TIM1EN);
}

TEST_F(TimerTest, a_handle_that_is_no_timer_is_refused_and_nothing_is_written) {
    Timer_1234_Init_ff(no_timer(), 720);
    Active_IT_Debordement_Timer(no_timer(), 2, count_call);
    EXPECT_EQ(PWM_Init_ff(no_timer(), 1, 720), 0);
    EXPECT_TRUE(chip_.log().empty());
}

// ---- Active_IT_Debordement_Timer ---------------------------------------------------------------

struct PriorityCase {
    std::uint32_t priority;
    std::uint8_t ipr;
    friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.priority; }
};

class PriorityTable : public TimerTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PriorityTable, writes_the_priority_byte_once_clamped_to_15) {
    Active_IT_Debordement_Timer(TIM4, GetParam().priority, count_call);
    EXPECT_EQ(writes_to(chip_.log(), NVIC_IPR + TIM4_IRQn),
              std::vector<Access>{W8(NVIC_IPR + TIM4_IRQn, GetParam().ipr)});
    EXPECT_EQ(chip_.device<chip::Nvic>().priority(TIM4_IRQn), GetParam().ipr);
}

INSTANTIATE_TEST_SUITE_P(Table, PriorityTable,
                         ::testing::Values(PriorityCase{0, 0x00}, PriorityCase{2, 0x20},
                                           PriorityCase{15, 0xF0}, PriorityCase{16, 0xF0},
                                           PriorityCase{200, 0xF0},
                                           PriorityCase{0xFFFFFFFF, 0xF0}));

TEST_F(TimerTest, enabling_sets_uie_then_priority_then_the_nvic_line_for_each_timer) {
    struct {
        TimerBlock* t;
        unsigned irq;
    } const cases[] = {
        {TIM1, TIM1_UP_IRQn}, {TIM2, TIM2_IRQn}, {TIM3, TIM3_IRQn}, {TIM4, TIM4_IRQn}};
    std::uint32_t enabled = 0;
    for (const auto& c : cases) {
        forget();
        Active_IT_Debordement_Timer(c.t, 3, count_call);
        const auto log = unstamped(chip_.log());
        const std::uint32_t base = periph::base(c.t);
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[2], R16(base + TIM_DIER, 0));
        EXPECT_EQ(log[3], W16(base + TIM_DIER, TIM_DIER_UIE));
        EXPECT_EQ(log[4], W8(NVIC_IPR + c.irq, 0x30));
        EXPECT_EQ(log[5], R32(NVIC_ISER0, enabled));
        enabled |= 1u << c.irq;
        EXPECT_EQ(log[6], W32(NVIC_ISER0, enabled));
    }
    EXPECT_EQ(chip_.device<chip::Nvic>().enabled(), enabled);
}

TEST_F(TimerTest, the_callback_is_in_place_when_the_line_is_enabled) {
    // Act as the core would the moment the line comes on with an update pending: run the handler.
    bool handled_at_enable = false;
    chip_.set_access_hook([&](const Access& a) {
        if (a.addr == NVIC_ISER0 && a.dir == Dir::Write && !handled_at_enable) {
            handled_at_enable = true;
            chip_.device<chip::Timer>(4).raise_flags(TIM_SR_UIF);
            TIM4_IRQHandler();
        }
    });
    g_calls = 0;
    Active_IT_Debordement_Timer(TIM4, 2, count_call);
    chip_.set_access_hook(nullptr);
    EXPECT_TRUE(handled_at_enable);
    EXPECT_EQ(g_calls, 1);
}

TEST_F(TimerTest, an_overflow_before_enabling_is_pending_as_soon_as_the_line_is_on) {
    Timer_1234_Init_ff(TIM4, 6552);
    chip_.advance(
        chip_.device<chip::Timer>(4).next_update());  // UIF set, UIE still clear: no request yet
    EXPECT_EQ(chip_.irq_lines() & (1ull << TIM4_IRQn), 0u);
    Active_IT_Debordement_Timer(TIM4, 2, count_call);
    EXPECT_NE(chip_.irq_lines() & (1ull << TIM4_IRQn), 0u);
    EXPECT_NE(chip_.device<chip::Nvic>().pending() & (1ull << TIM4_IRQn), 0u);
    EXPECT_NE(chip_.device<chip::Nvic>().enabled() & (1ull << TIM4_IRQn), 0u);
}

// ---- Update handlers ----------------------------------------------------------------------------

struct UpdateCase {
    bool uif;
    bool uie;
    bool called;
    std::uint16_t cleared;  // the one flag the entry clears: UIF, or CC1IF by the channel service
    friend void PrintTo(const UpdateCase& c, std::ostream* os) {
        *os << "UIF " << c.uif << " UIE " << c.uie;
    }
};

class UpdateBranchTable : public TimerTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateBranchTable, calls_back_only_when_uif_and_uie_are_set_and_clears_one_flag) {
    const UpdateCase& c = GetParam();
    Timer_1234_Init_ff(TIM4, 720);
    Active_IT_Debordement_Timer(TIM4, 2, count_call);
    if (!c.uie) {
        chip_.write(TIM4_BASE + TIM_DIER, 2, 0);
    }
    const std::uint16_t others = TIM_SR_CC1IF | TIM_SR_CC3IF;
    chip_.device<chip::Timer>(4).raise_flags(
        static_cast<std::uint16_t>(others | (c.uif ? TIM_SR_UIF : 0)));
    g_calls = 0;
    forget();
    TIM4_IRQHandler();
    EXPECT_EQ(g_calls, c.called ? 1 : 0);
    const std::uint32_t sr = chip_.peek(TIM4_BASE + TIM_SR);
    const std::uint16_t kept = static_cast<std::uint16_t>(others & ~c.cleared);
    EXPECT_EQ(sr & others, kept) << "another flag was cleared";
    EXPECT_EQ((sr & TIM_SR_UIF) != 0, c.uif && !c.called);
    // the clearing is one store of the complement, no read-modify-write
    const auto sr_writes = writes_to(chip_.log(), TIM4_BASE + TIM_SR);
    ASSERT_EQ(sr_writes.size(), 1u);
    EXPECT_EQ(sr_writes[0].value, static_cast<std::uint16_t>(~c.cleared));
}

// Without the update branch the entry goes on to the channel service, which serves channel 1.
INSTANTIATE_TEST_SUITE_P(Table, UpdateBranchTable,
                         ::testing::Values(UpdateCase{true, true, true, TIM_SR_UIF},
                                           UpdateCase{true, false, false, TIM_SR_CC1IF},
                                           UpdateCase{false, true, false, TIM_SR_CC1IF},
                                           UpdateCase{false, false, false, TIM_SR_CC1IF}));

TEST_F(TimerTest, a_flag_raised_between_the_read_and_the_clearing_survives) {
    Timer_1234_Init_ff(TIM3, 720);
    Active_IT_Debordement_Timer(TIM3, 2, count_call);
    chip_.device<chip::Timer>(3).raise_flags(TIM_SR_UIF);
    // Right after each read of TIM3_SR the hardware sets one more channel flag, so the last
    // read before the clearing store never holds the flag raised after it.
    const std::uint16_t flags[] = {TIM_SR_CC1IF, TIM_SR_CC2IF, TIM_SR_CC3IF, TIM_SR_CC4IF};
    std::uint16_t raised = 0;
    unsigned reads = 0;
    chip_.set_access_hook([&](const Access& a) {
        if (a.addr == TIM3_BASE + TIM_SR && a.dir == Dir::Read) {
            raised |= flags[reads++ % 4];
            chip_.device<chip::Timer>(3).raise_flags(raised);
        }
    });
    g_calls = 0;
    TIM3_IRQHandler();
    chip_.set_access_hook(nullptr);
    ASSERT_GE(reads, 1u);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(chip_.peek(TIM3_BASE + TIM_SR), raised);
}

TEST_F(TimerTest, the_handlers_of_all_four_timers_call_their_own_callbacks) {
    static int calls[5];
    calls[1] = calls[2] = calls[3] = calls[4] = 0;
    void (*const callbacks[5])() = {nullptr, [] { ++calls[1]; }, [] { ++calls[2]; },
                                    [] { ++calls[3]; }, [] { ++calls[4]; }};
    void (*const handlers[5])() = {nullptr, TIM1_UP_IRQHandler, TIM2_IRQHandler, TIM3_IRQHandler,
                                   TIM4_IRQHandler};
    TimerBlock* const timers[5] = {nullptr, TIM1, TIM2, TIM3, TIM4};
    for (unsigned n = 1; n <= 4; ++n) {
        Timer_1234_Init_ff(timers[n], 720);
        Active_IT_Debordement_Timer(timers[n], 2, callbacks[n]);
    }
    for (unsigned n = 1; n <= 4; ++n) {
        chip_.device<chip::Timer>(n).raise_flags(TIM_SR_UIF);
        handlers[n]();
        EXPECT_EQ(chip_.peek(periph::base(timers[n]) + TIM_SR) & TIM_SR_UIF, 0u) << "TIM" << n;
    }
    EXPECT_EQ(calls[1] + calls[2] + calls[3] + calls[4], 4);
    EXPECT_EQ(calls[1] * calls[2] * calls[3] * calls[4], 1);
}

TEST_F(TimerTest, tim1_update_handler_calls_back_without_testing_dier) {
    Timer_1234_Init_ff(TIM1, 720);
    Active_IT_Debordement_Timer(TIM1, 2, count_call);
    chip_.write(TIM1_BASE + TIM_DIER, 2, 0);
    chip_.device<chip::Timer>(1).raise_flags(TIM_SR_UIF | TIM_SR_CC4IF);
    g_calls = 0;
    forget();
    TIM1_UP_IRQHandler();
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(unstamped(chip_.log()), std::vector<Access>{W16(TIM1_BASE + TIM_SR, 0xFFFE)});
    EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_SR), TIM_SR_CC4IF);
}

TEST_F(TimerTest, a_null_callback_is_skipped_and_the_flag_still_cleared) {
    Timer_1234_Init_ff(TIM4, 720);
    Active_IT_Debordement_Timer(TIM4, 2, nullptr);
    Active_IT_Debordement_Timer(TIM1, 2, nullptr);
    chip_.device<chip::Timer>(4).raise_flags(TIM_SR_UIF);
    TIM4_IRQHandler();
    EXPECT_EQ(chip_.peek(TIM4_BASE + TIM_SR) & TIM_SR_UIF, 0u);
    chip_.device<chip::Timer>(1).raise_flags(TIM_SR_UIF);
    TIM1_UP_IRQHandler();
    EXPECT_EQ(chip_.peek(TIM1_BASE + TIM_SR) & TIM_SR_UIF, 0u);
}

}  // namespace
