// Capture/compare channels against the chip model: the channel service of the four handlers,
// its callbacks and measurement, and the channel set-up.

#include <cstdint>
#include <vector>

#include "Timer_1234.h"
#include "chip_fixture.h"
#include "nvic.h"
#include "stm32f103.h"
#include "timer.h"

using namespace stm32;
using namespace fwtest;

namespace {

struct TimerRef {
    unsigned n;  // 1..4
    TimerBlock* handle;
    std::uint32_t base;
    void (*handler)();  // the handler that runs the timer's channel service
    bool shared_line;   // TIM2..4: the update branch looks at the entry first
    unsigned irq;       // the line of its channel interrupts
};

const TimerRef kTim[5] = {{},
                          {1, TIM1, TIM1_BASE, TIM1_CC_IRQHandler, false, TIM1_CC_IRQn},
                          {2, TIM2, TIM2_BASE, TIM2_IRQHandler, true, TIM2_IRQn},
                          {3, TIM3, TIM3_BASE, TIM3_IRQHandler, true, TIM3_IRQn},
                          {4, TIM4, TIM4_BASE, TIM4_IRQHandler, true, TIM4_IRQn}};

std::uint8_t* const kEnable[5][5] = {
    {},
    {nullptr, &Enable_Fct_IT_Compare_Match_TIM1_Voie1, &Enable_Fct_IT_Compare_Match_TIM1_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM1_Voie3, &Enable_Fct_IT_Compare_Match_TIM1_Voie4},
    {nullptr, &Enable_Fct_IT_Compare_Match_TIM2_Voie1, &Enable_Fct_IT_Compare_Match_TIM2_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM2_Voie3, &Enable_Fct_IT_Compare_Match_TIM2_Voie4},
    {nullptr, &Enable_Fct_IT_Compare_Match_TIM3_Voie1, &Enable_Fct_IT_Compare_Match_TIM3_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM3_Voie3, &Enable_Fct_IT_Compare_Match_TIM3_Voie4},
    {nullptr, &Enable_Fct_IT_Compare_Match_TIM4_Voie1, &Enable_Fct_IT_Compare_Match_TIM4_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM4_Voie3, &Enable_Fct_IT_Compare_Match_TIM4_Voie4}};

constexpr std::uint16_t flag_of(unsigned ch) {
    return static_cast<std::uint16_t>(TIM_SR_CC1IF << (ch - 1));
}
constexpr std::uint16_t polarity_of(unsigned ch) {
    return static_cast<std::uint16_t>(TIM_CCER_CCP << (4 * (ch - 1)));
}
constexpr std::uint32_t ccr_of(std::uint32_t base, unsigned ch) {
    return base + TIM_CCR1 + 4 * (ch - 1);
}

// What a channel callback saw when it was called.
struct Call {
    unsigned timer, channel;
    std::uint16_t sr, ccer, date, duree;
};
std::vector<Call> g_calls;
void (*g_in_callback)() = nullptr;  // run by the callback after it has recorded its call

template <unsigned T, unsigned C>
void record() {
    const std::uint32_t base = kTim[T].base;
    g_calls.push_back({T, C, static_cast<std::uint16_t>(chip::attached()->peek(base + TIM_SR)),
                       static_cast<std::uint16_t>(chip::attached()->peek(base + TIM_CCER)),
                       Timer_1234_Lire_Date(kTim[T].handle, C),
                       Timer_1234_Lire_Duree(kTim[T].handle, C)});
    if (g_in_callback != nullptr) {
        g_in_callback();
    }
}

template <unsigned T>
constexpr Callback kRecordRow[5] = {nullptr, record<T, 1>, record<T, 2>, record<T, 3>,
                                    record<T, 4>};
const Callback* const kRecord[5] = {nullptr, kRecordRow<1>, kRecordRow<2>, kRecordRow<3>,
                                    kRecordRow<4>};

class ChannelTest : public ChipTest {
protected:
    // The enable flags belong to whoever sets them: every test starts with all of them at 0.
    ChannelTest() {
        for (unsigned t = 1; t <= 4; ++t) {
            for (unsigned c = 1; c <= 4; ++c) {
                *kEnable[t][c] = 0;
            }
        }
        g_calls.clear();
        g_in_callback = nullptr;
    }

    void clock_on(const TimerRef& t) {
        const std::uint32_t enr = t.n == 1 ? RCC_APB2ENR : RCC_APB1ENR;
        const std::uint32_t bit = t.n == 1 ? RCC_APB2ENR_TIM1EN : (1u << (t.n - 2));
        chip_.write(enr, 4, chip_.peek(enr) | bit);
    }

    // One channel event: the capture/compare register holds `ccr` (written in output mode, the
    // mode of reset), the channel's flag is raised, and the timer's handler is entered.
    void event(const TimerRef& t, unsigned ch, std::uint16_t ccr) {
        chip_.write(ccr_of(t.base, ch), 2, ccr);
        chip_.device<chip::Timer>(t.n).raise_flags(flag_of(ch));
        t.handler();
    }

    // Date and duration of the channel brought to 0 (the module's tables outlive a test),
    // through two services of a capture of 0; the polarity bit is back at 0. Log forgotten.
    void zero(const TimerRef& t, unsigned ch) {
        clock_on(t);
        event(t, ch, 0);
        event(t, ch, 0);
        ASSERT_EQ(Timer_1234_Lire_Date(t.handle, ch), 0);
        ASSERT_EQ(Timer_1234_Lire_Duree(t.handle, ch), 0);
        ASSERT_EQ(chip_.peek(t.base + TIM_CCER) & polarity_of(ch), 0u);
        g_calls.clear();
        forget();
    }
};

// ---- Which channel is served --------------------------------------------------------------------

struct OrderCase {
    unsigned timer;
    unsigned channel;
    bool ccie;  // the channel's CCxIE: it makes no difference
    friend void PrintTo(const OrderCase& c, std::ostream* os) {
        *os << "TIM" << c.timer << " channel " << c.channel << (c.ccie ? " CCxIE" : "");
    }
};

class ChannelOrderTable : public ChannelTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ChannelOrderTable, reads_the_status_in_channel_order_then_clears_captures_and_inverts) {
    const OrderCase& c = GetParam();
    const TimerRef& t = kTim[c.timer];
    zero(t, c.channel);
    chip_.write(t.base + TIM_DIER, 2, c.ccie ? 1u << c.channel : 0u);
    chip_.write(ccr_of(t.base, c.channel), 2, 0x4321);
    chip_.device<chip::Timer>(t.n).raise_flags(flag_of(c.channel));
    forget();
    t.handler();

    const std::uint16_t f = flag_of(c.channel);
    std::vector<Access> expected;
    if (t.shared_line) {
        expected.push_back(R16(t.base + TIM_SR, f));  // the update branch: UIF clear, no DIER
    }
    for (unsigned k = 1; k <= c.channel; ++k) {
        expected.push_back(R16(t.base + TIM_SR, f));  // CC1IF, then CC2IF, ... up to this one
    }
    expected.push_back(W16(t.base + TIM_SR, static_cast<std::uint16_t>(~f)));
    expected.push_back(R16(t.base + TIM_CCER, 0));  // polarity 0: the capture is a date
    expected.push_back(R16(ccr_of(t.base, c.channel), 0x4321));
    expected.push_back(R16(t.base + TIM_CCER, 0));
    expected.push_back(W16(t.base + TIM_CCER, polarity_of(c.channel)));
    EXPECT_EQ(unstamped(chip_.log()), expected);
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), 0u);
    EXPECT_EQ(Timer_1234_Lire_Date(t.handle, c.channel), 0x4321);
}

std::vector<OrderCase> order_cases() {
    std::vector<OrderCase> cases;
    for (unsigned t = 1; t <= 4; ++t) {
        for (unsigned ch = 1; ch <= 4; ++ch) {
            cases.push_back({t, ch, (t + ch) % 2 == 0});
        }
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Table, ChannelOrderTable, ::testing::ValuesIn(order_cases()));

class EveryTimer : public ChannelTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(EveryTimer, several_flags_are_served_lowest_channel_first_one_per_entry) {
    const TimerRef& t = kTim[GetParam()];
    clock_on(t);
    const std::uint16_t all = TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF;
    chip_.device<chip::Timer>(t.n).raise_flags(all);
    std::uint16_t left = all;
    for (unsigned ch = 1; ch <= 4; ++ch) {
        forget();
        t.handler();
        left = static_cast<std::uint16_t>(left & ~flag_of(ch));
        EXPECT_EQ(chip_.peek(t.base + TIM_SR), left) << "entry " << ch;
        EXPECT_EQ(
            writes_to(chip_.log(), t.base + TIM_SR),
            std::vector<Access>{W16(t.base + TIM_SR, static_cast<std::uint16_t>(~flag_of(ch)))})
            << "entry " << ch;
        // the served channel's polarity bit alone changed
        EXPECT_EQ(writes_to(chip_.log(), t.base + TIM_CCER).size(), 1u) << "entry " << ch;
    }
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER),
              polarity_of(1) | polarity_of(2) | polarity_of(3) | polarity_of(4));
}

TEST_P(EveryTimer, an_entry_that_finds_no_flag_reads_the_status_and_writes_nothing) {
    const TimerRef& t = kTim[GetParam()];
    zero(t, 2);
    const std::uint16_t others = 0x3u << 9;  // CC1OF, CC2OF: over-captures are not looked at
    chip_.device<chip::Timer>(t.n).raise_flags(others);
    forget();
    t.handler();
    const std::vector<Access> reads(t.shared_line ? 5 : 4, R16(t.base + TIM_SR, others));
    EXPECT_EQ(unstamped(chip_.log()), reads);
    EXPECT_EQ(Timer_1234_Lire_Date(t.handle, 2), 0);
    EXPECT_EQ(Timer_1234_Lire_Duree(t.handle, 2), 0);
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), others);
}

INSTANTIATE_TEST_SUITE_P(Timers, EveryTimer, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return "TIM" + std::to_string(info.param); });

TEST_F(ChannelTest, an_update_entry_leaves_the_channel_for_the_next_entry) {
    const TimerRef& t = kTim[3];
    static int updates = 0;
    updates = 0;
    Timer_1234_Init_ff(TIM3, 720);
    Active_IT_Debordement_Timer(TIM3, 2, [] { ++updates; });
    Timer_1234_Callback_Voie_ff(TIM3, 2, kRecord[3][2]);
    Active_IT_Compare_Match_Timer(TIM3, 2, 2);
    chip_.write(ccr_of(t.base, 2), 2, 0x0777);
    chip_.device<chip::Timer>(3).raise_flags(TIM_SR_UIF | TIM_SR_CC2IF);
    forget();
    TIM3_IRQHandler();
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), TIM_SR_CC2IF);
    EXPECT_TRUE(writes_to(chip_.log(), t.base + TIM_CCER).empty());
    // the line stays asserted for the channel: the next entry serves it
    EXPECT_NE(chip_.irq_lines() & (1ull << TIM3_IRQn), 0u);
    TIM3_IRQHandler();
    EXPECT_EQ(updates, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM3, 2), 0x0777);
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), 0u);
}

TEST_F(ChannelTest, with_uif_set_and_uie_clear_the_channel_is_served_and_uif_stays_set) {
    const TimerRef& t = kTim[2];
    static int updates = 0;
    updates = 0;
    Active_IT_Debordement_Timer(TIM2, 2, [] { ++updates; });
    chip_.write(t.base + TIM_DIER, 2, 0);  // UIE cleared again
    zero(t, 4);
    chip_.write(ccr_of(t.base, 4), 2, 0x0ABC);
    chip_.device<chip::Timer>(2).raise_flags(TIM_SR_UIF | TIM_SR_CC4IF);
    TIM2_IRQHandler();
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), TIM_SR_UIF);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM2, 4), 0x0ABC);
}

TEST_F(ChannelTest, tim1_cc_clears_its_flag_alone_and_an_update_raised_meanwhile_survives) {
    const TimerRef& t = kTim[1];
    zero(t, 3);
    chip_.device<chip::Timer>(1).raise_flags(TIM_SR_CC3IF | TIM_SR_CC4IF);
    // the update comes right after the last status read, before the clearing store
    unsigned sr_reads = 0;
    chip_.set_access_hook([&](const Access& a) {
        if (a.addr == t.base + TIM_SR && a.dir == Dir::Read && ++sr_reads == 3) {
            chip_.device<chip::Timer>(1).raise_flags(TIM_SR_UIF);
        }
    });
    forget();
    TIM1_CC_IRQHandler();
    chip_.set_access_hook(nullptr);
    EXPECT_EQ(sr_reads, 3u);
    EXPECT_EQ(writes_to(chip_.log(), t.base + TIM_SR),
              std::vector<Access>{W16(t.base + TIM_SR, 0xFFF7)});
    EXPECT_EQ(chip_.peek(t.base + TIM_SR), TIM_SR_UIF | TIM_SR_CC4IF);
}

// ---- The callback
// ---------------------------------------------------------------------------------

struct EnableCase {
    unsigned timer;
    unsigned channel;
    std::uint8_t flag;
    friend void PrintTo(const EnableCase& c, std::ostream* os) {
        *os << "TIM" << c.timer << " channel " << c.channel << " flag " << int(c.flag);
    }
};

class EnableTable : public ChannelTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTable, only_the_enabling_value_calls_and_the_measurement_goes_on_regardless) {
    const EnableCase& c = GetParam();
    const TimerRef& t = kTim[c.timer];
    const bool enabling = c.flag == (c.timer == 1 && c.channel == 3 ? 3 : 1);
    zero(t, c.channel);
    Timer_1234_Callback_Voie_ff(t.handle, c.channel, kRecord[c.timer][c.channel]);
    *kEnable[c.timer][c.channel] = c.flag;

    event(t, c.channel, 0x1000);  // a date
    event(t, c.channel, 0x1040);  // a duration
    EXPECT_EQ(g_calls.size(), enabling ? 2u : 0u);
    EXPECT_EQ(Timer_1234_Lire_Date(t.handle, c.channel), 0x1000);
    EXPECT_EQ(Timer_1234_Lire_Duree(t.handle, c.channel), 0x0040);
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER) & polarity_of(c.channel), 0u);
    EXPECT_EQ(writes_to(chip_.log(), t.base + TIM_CCER).size(), 2u);
    if (enabling && g_calls.size() == 2) {
        // called with its flag already cleared, before the event's date or duration is stored
        for (const Call& call : g_calls) {
            EXPECT_EQ(call.timer, c.timer);
            EXPECT_EQ(call.channel, c.channel);
            EXPECT_EQ(call.sr & flag_of(c.channel), 0u);
        }
        EXPECT_EQ(g_calls[0].date, 0u);
        EXPECT_EQ(g_calls[0].ccer & polarity_of(c.channel), 0u);
        EXPECT_EQ(g_calls[1].date, 0x1000u);
        EXPECT_EQ(g_calls[1].duree, 0u);
        EXPECT_EQ(g_calls[1].ccer & polarity_of(c.channel), polarity_of(c.channel));
    }
}

std::vector<EnableCase> enable_cases() {
    std::vector<EnableCase> cases;
    for (unsigned t = 1; t <= 4; ++t) {
        for (unsigned ch = 1; ch <= 4; ++ch) {
            for (std::uint8_t flag : {0, 1, 2, 3, 0xFF}) {
                cases.push_back({t, ch, flag});
            }
        }
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Table, EnableTable, ::testing::ValuesIn(enable_cases()));

TEST_F(ChannelTest, an_enabled_channel_with_no_callback_stored_skips_the_call) {
    const TimerRef& t = kTim[1];
    zero(t, 3);
    Timer_1234_Callback_Voie_ff(TIM1, 3, nullptr);
    EXPECT_EQ(Enable_Fct_IT_Compare_Match_TIM1_Voie3, 3);
    event(t, 3, 0x0200);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM1, 3), 0x0200);
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER), polarity_of(3));
}

TEST_F(ChannelTest, a_callback_that_inverts_the_polarity_is_seen_by_the_measurement) {
    const TimerRef& t = kTim[2];
    zero(t, 1);
    event(t, 1, 0x0100);  // date 0x0100, polarity now 1
    Timer_1234_Callback_Voie_ff(TIM2, 1, kRecord[2][1]);
    g_in_callback = [] {
        chip::Chip& c = *chip::attached();
        c.write(TIM2_BASE + TIM_CCER, 2, c.read(TIM2_BASE + TIM_CCER, 2) ^ TIM_CCER_CCP);
    };
    event(t, 1, 0x0180);  // the callback puts the bit back to 0: this capture is a date
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM2, 1), 0x0180);
    EXPECT_EQ(Timer_1234_Lire_Duree(TIM2, 1), 0);
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER) & TIM_CCER_CCP, TIM_CCER_CCP);  // inverted after
}

// ---- The arithmetic -----------------------------------------------------------------------------

struct ArithmeticCase {
    std::uint16_t first, second, duree;
    bool down;  // the timer base of Timer_1234_Init_ff, counting down
    friend void PrintTo(const ArithmeticCase& c, std::ostream* os) {
        *os << std::hex << "0x" << c.first << " then 0x" << c.second;
    }
};

class ArithmeticTable : public ChannelTest, public ::testing::WithParamInterface<ArithmeticCase> {};

TEST_P(ArithmeticTable, the_duration_is_the_second_capture_minus_the_date_modulo_65536) {
    const ArithmeticCase& c = GetParam();
    const TimerRef& t = kTim[4];
    zero(t, 3);
    if (c.down) {
        Timer_1234_Init_ff(TIM4, 7200000);  // DIR set: the difference is not corrected for it
        ASSERT_EQ(chip_.peek(t.base + TIM_CR1) & TIM_CR1_DIR, TIM_CR1_DIR);
    }
    event(t, 3, c.first);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM4, 3), c.first);
    EXPECT_EQ(Timer_1234_Lire_Duree(TIM4, 3), 0);
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER), polarity_of(3));
    event(t, 3, c.second);
    EXPECT_EQ(Timer_1234_Lire_Date(TIM4, 3), c.first);
    EXPECT_EQ(Timer_1234_Lire_Duree(TIM4, 3), c.duree);
    EXPECT_EQ(chip_.peek(t.base + TIM_CCER), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ArithmeticTable,
                         ::testing::Values(ArithmeticCase{0x1234, 0x1300, 0x00CC, false},
                                           ArithmeticCase{0xFFF0, 0x0010, 0x0020, false},
                                           ArithmeticCase{1000, 900, 65436, true},
                                           // a constant compare value: every second service 0
                                           ArithmeticCase{0x0500, 0x0500, 0, false}));

// ---- Set-up
// ----------------------------------------------------------------------------------------

TEST_F(ChannelTest, storing_a_callback_sets_the_enabling_value_and_touches_no_register) {
    for (unsigned t = 1; t <= 4; ++t) {
        for (unsigned ch = 1; ch <= 4; ++ch) {
            Timer_1234_Callback_Voie_ff(kTim[t].handle, static_cast<int>(ch), kRecord[t][ch]);
            EXPECT_EQ(*kEnable[t][ch], t == 1 && ch == 3 ? 3 : 1) << "TIM" << t << " ch" << ch;
        }
    }
    EXPECT_TRUE(chip_.log().empty());
    // and each channel's callback is its own
    for (unsigned t = 1; t <= 4; ++t) {
        clock_on(kTim[t]);
        for (unsigned ch = 1; ch <= 4; ++ch) {
            g_calls.clear();
            event(kTim[t], ch, 0);
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].timer, t);
            EXPECT_EQ(g_calls[0].channel, ch);
        }
    }
}

struct CaptureCase {
    unsigned timer;
    unsigned channel;
    std::uint32_t ccmr;
    std::uint16_t ccmr_before, ccmr_after;  // the other channel's half is kept
    friend void PrintTo(const CaptureCase& c, std::ostream* os) {
        *os << "TIM" << c.timer << " channel " << c.channel;
    }
};

class CaptureTable : public ChannelTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTable, turns_the_channel_off_selects_its_own_input_then_turns_it_on) {
    const CaptureCase& c = GetParam();
    const TimerRef& t = kTim[c.timer];
    clock_on(t);
    chip_.write(c.ccmr, 2, c.ccmr_before);  // the channel in PWM mode with preload, say
    const std::uint16_t pe = static_cast<std::uint16_t>(0x3 << (4 * (c.channel - 1)));  // P, E
    chip_.write(t.base + TIM_CCER, 2, 0xFFFF);  // every bit the timer has
    const std::uint16_t ccer = static_cast<std::uint16_t>(chip_.peek(t.base + TIM_CCER));
    const std::uint16_t off = static_cast<std::uint16_t>(ccer & ~pe);
    const std::uint16_t on = static_cast<std::uint16_t>(off | (pe & 0x1111));
    forget();
    Timer_1234_Capture_Voie_ff(t.handle, static_cast<int>(c.channel));
    const std::uint32_t enr = t.n == 1 ? RCC_APB2ENR : RCC_APB1ENR;
    const std::uint32_t enr_value = chip_.peek(enr);
    const std::vector<Access> expected = {R32(enr, enr_value),          W32(enr, enr_value),
                                          R16(t.base + TIM_CCER, ccer), W16(t.base + TIM_CCER, off),
                                          R16(c.ccmr, c.ccmr_before),   W16(c.ccmr, c.ccmr_after),
                                          R16(t.base + TIM_CCER, off),  W16(t.base + TIM_CCER, on)};
    EXPECT_EQ(unstamped(chip_.log()), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureTable,
                         ::testing::Values(CaptureCase{1, 1, TIM1_BASE + TIM_CCMR1, 0x6C6C, 0x6C01},
                                           CaptureCase{2, 2, TIM2_BASE + TIM_CCMR1, 0x6C6C, 0x016C},
                                           CaptureCase{3, 3, TIM3_BASE + TIM_CCMR2, 0xECEC, 0xEC01},
                                           CaptureCase{4, 4, TIM4_BASE + TIM_CCMR2, 0x6C6C,
                                                       0x016C}));

TEST_F(ChannelTest, enabling_a_channel_interrupt_sets_ccxie_then_its_line_and_priority) {
    std::uint32_t lines = 0;
    for (unsigned t = 1; t <= 4; ++t) {
        const TimerRef& r = kTim[t];
        forget();
        Active_IT_Compare_Match_Timer(r.handle, static_cast<int>(t), t == 4 ? 200 : t);
        const auto log = unstamped(chip_.log());
        ASSERT_EQ(log.size(), 7u) << "TIM" << t;
        const auto ccie = static_cast<std::uint16_t>(1u << t);
        EXPECT_EQ(log[2], R16(r.base + TIM_DIER, 0));
        EXPECT_EQ(log[3], W16(r.base + TIM_DIER, ccie));
        EXPECT_EQ(log[4], W8(NVIC_IPR + r.irq, t == 4 ? 0xF0 : t << 4));
        EXPECT_EQ(log[5], R32(NVIC_ISER0, lines));
        lines |= 1u << r.irq;
        EXPECT_EQ(log[6], W32(NVIC_ISER0, lines));
    }
    EXPECT_EQ(chip_.device<chip::Nvic>().enabled(),
              (1u << 27) | (1u << 28) | (1u << 29) | (1u << 30));
}

TEST_F(ChannelTest, a_captured_edge_reaches_the_callback_through_the_enabled_line) {
    // input capture on TIM1 channel 2 with its interrupt on: a capture event raises line 27
    Timer_1234_Init_ff(TIM1, 720);
    Timer_1234_Callback_Voie_ff(TIM1, 2, kRecord[1][2]);
    Timer_1234_Capture_Voie_ff(TIM1, 2);
    Active_IT_Compare_Match_Timer(TIM1, 2, 1);
    EXPECT_EQ(chip_.irq_lines() & (1ull << TIM1_CC_IRQn), 0u);
    chip_.device<chip::Timer>(1).raise_flags(TIM_SR_CC2IF);
    EXPECT_NE(chip_.irq_lines() & (1ull << TIM1_CC_IRQn), 0u);
    TIM1_CC_IRQHandler();
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(chip_.irq_lines() & (1ull << TIM1_CC_IRQn), 0u);
}

TEST_F(ChannelTest, a_handle_or_channel_outside_the_set_is_refused_and_nothing_is_written) {
    TimerBlock* const no_timer = reinterpret_cast<TimerBlock*>(GPIOA_BASE);
    for (int ch : {0, 5, -1}) {
        Timer_1234_Callback_Voie_ff(TIM2, ch, kRecord[2][1]);
        Timer_1234_Capture_Voie_ff(TIM2, ch);
        Active_IT_Compare_Match_Timer(TIM2, ch, 2);
        EXPECT_EQ(Timer_1234_Lire_Date(TIM2, ch), 0);
        EXPECT_EQ(Timer_1234_Lire_Duree(TIM2, ch), 0);
    }
    Timer_1234_Callback_Voie_ff(no_timer, 1, kRecord[2][1]);
    Timer_1234_Capture_Voie_ff(no_timer, 1);
    Active_IT_Compare_Match_Timer(no_timer, 1, 2);
    EXPECT_EQ(Timer_1234_Lire_Date(no_timer, 1), 0);
    EXPECT_EQ(Timer_1234_Lire_Duree(no_timer, 1), 0);
    EXPECT_TRUE(chip_.log().empty());
    for (unsigned t = 1; t <= 4; ++t) {
        for (unsigned c = 1; c <= 4; ++c) {
            EXPECT_EQ(*kEnable[t][c], 0) << "TIM" << t << " ch" << c;
        }
    }
}

}  // namespace
