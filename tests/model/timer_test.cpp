// Timers: time base, update and compare events, flags, lines and PWM outputs.
#include "timer.h"

#include <functional>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "nvic.h"

using namespace model_test;

namespace {

// The time base as the library starts it: PSC, ARR, CNT, then CR1 (counting down), at t0.
void start_down(chip::Chip& c, unsigned n, std::uint16_t psc, std::uint16_t arr) {
    c.write(tim(n, PSC), 2, psc);
    c.write(tim(n, ARR), 2, arr);
    c.write(tim(n, CNT), 2, arr);
    c.write(tim(n, CR1), 2, 0x0011);
}

// Cycles at which UIF sets, found by running from event to event; each UIF is cleared.
std::vector<std::uint64_t> updates(chip::Chip& c, unsigned n, unsigned count) {
    std::vector<std::uint64_t> at;
    while (at.size() < count && c.next_event() != UINT64_MAX) {
        c.advance(c.next_event());
        if (c.read(tim(n, SR), 2) & 1u) {
            at.push_back(c.now());
            c.write(tim(n, SR), 2, 0xFFFE);
        }
    }
    return at;
}

}  // namespace

TEST(ChipTimer, update_cycles_match_the_worked_time_bases) {
    struct Case {
        std::uint32_t duration;  // as handed to the library, for the message
        std::uint16_t psc, arr;
        std::uint64_t first, period;
    };
    const Case cases[] = {
        {6552, 0, 6551, 6552, 6552},           {720, 0, 719, 720, 720},
        {7200000, 109, 65453, 65454, 7199940}, {65535, 0, 65534, 65535, 65535},
        {65536, 1, 32767, 32768, 65536},  // the first period runs undivided
        {131071, 1, 65534, 65535, 131070},     {0xFFFFFFFF, 0xFFFF, 0xFFFE, 65535, 4294901760},
        {0, 0, 0xFFFF, 65536, 65536},
    };
    constexpr std::uint64_t t0 = 1000;
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.advance(t0);
        start_down(c, 4, k.psc, k.arr);
        EXPECT_EQ(c.device<chip::Timer>(4).next_update(), t0 + k.first) << k.duration;
        const std::vector<std::uint64_t> want = {t0 + k.first, t0 + k.first + k.period,
                                                 t0 + k.first + 2 * k.period};
        EXPECT_EQ(updates(c, 4, 3), want) << k.duration;
        EXPECT_EQ(c.read(tim(4, CNT), 2), k.arr) << k.duration;  // reloaded at the underflow
    }
}

TEST(ChipTimer, shadows_counter_writes_and_bus_divider_move_the_updates) {
    struct Case {
        const char* what;
        std::function<void(chip::Chip&)> setup;  // starts at cycle 100
        std::vector<std::uint64_t> want;
    };
    const auto up = [](chip::Chip& c, std::uint16_t arr, std::uint16_t cr1) {
        c.write(tim(2, ARR), 2, arr);
        c.write(tim(2, CR1), 2, cr1);
    };
    const auto at = [](chip::Chip& c, std::uint64_t cycle, std::uint32_t off, std::uint16_t v) {
        c.advance(cycle);
        c.write(tim(2, off), 2, v);
    };
    const Case cases[] = {
        {"UG loads PSC at once",
         [](chip::Chip& c) {
             c.write(tim(2, PSC), 2, 9);
             c.write(tim(2, ARR), 2, 99);
             c.write(tim(2, EGR), 2, 1);
             c.write(tim(2, SR), 2, 0);  // UG set UIF
             c.write(tim(2, CR1), 2, 0x0001);
         },
         {1100, 2100}},
        {"PSC written mid-period waits for the update",
         [&](chip::Chip& c) {
             up(c, 99, 0x0001);
             at(c, 150, PSC, 1);
         },
         {200, 400}},
        {"ARR without preload acts at once",
         [&](chip::Chip& c) {
             up(c, 99, 0x0001);
             at(c, 110, ARR, 49);
         },
         {150, 200}},
        {"ARR with preload waits for the update",
         [&](chip::Chip& c) {
             up(c, 99, 0x0081);
             at(c, 110, ARR, 49);
         },
         {200, 250}},
        {"CNT write moves the counter",
         [&](chip::Chip& c) {
             up(c, 99, 0x0001);
             at(c, 110, CNT, 90);
         },
         {120, 220}},
        {"counter above ARR runs to 0xFFFF",
         [&](chip::Chip& c) {
             c.write(tim(2, CNT), 2, 65530);
             up(c, 99, 0x0001);
         },
         {106, 206}},
        {"APB1 divider 4 halves the timer clock",
         [&](chip::Chip& c) {
             c.write(RCC_CFGR, 4, 0x500);  // PPRE1 = /4: timer clock = HCLK / 2
             up(c, 9, 0x0001);
         },
         {120, 140}},
        {"one-pulse mode stops at the update", [&](chip::Chip& c) { up(c, 9, 0x0009); }, {110}},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.advance(100);
        k.setup(c);
        EXPECT_EQ(updates(c, 2, 2), k.want) << k.what;
    }
}

TEST(ChipTimer, counter_counts_up_and_down_with_the_prescaler) {
    struct Case {
        std::uint16_t cr1, psc, cnt;
        std::uint64_t after;
        std::uint16_t want;
    };
    const Case cases[] = {
        {0x01, 0, 0, 0, 0},  {0x01, 0, 0, 3, 3}, {0x01, 0, 0, 9, 9},  {0x01, 0, 0, 10, 0},
        {0x01, 0, 0, 13, 3}, {0x11, 0, 9, 3, 6}, {0x11, 0, 9, 9, 0},  {0x11, 0, 9, 10, 9},
        {0x01, 2, 0, 2, 0},  {0x01, 2, 0, 3, 1}, {0x11, 2, 9, 29, 0}, {0x11, 2, 9, 30, 9},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(3, PSC), 2, k.psc);
        c.write(tim(3, ARR), 2, 9);
        c.write(tim(3, EGR), 2, 1);  // load PSC now
        c.write(tim(3, CNT), 2, k.cnt);
        c.advance(50);
        c.write(tim(3, CR1), 2, k.cr1);
        c.advance(50 + k.after);
        EXPECT_EQ(c.read(tim(3, CNT), 2), k.want)
            << "CR1 " << k.cr1 << " PSC " << k.psc << " after " << k.after;
    }
}

TEST(ChipTimer, counter_is_blocked_while_arr_is_zero) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(2, ARR), 2, 0);
    c.write(tim(2, CR1), 2, 0x0001);
    c.advance(1000);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 0u);
    EXPECT_EQ(c.next_event(), UINT64_MAX);
}

TEST(ChipTimer, status_flags_clear_on_zero_and_keep_on_one) {
    chip::Chip c;
    clock_all(c);
    c.device<chip::Timer>(4).raise_flags(0x001F);  // UIF, CC1IF..CC4IF
    c.write(tim(4, SR), 2, 0xFFFE);
    EXPECT_EQ(c.read(tim(4, SR), 2), 0x001Eu);
    c.write(tim(4, SR), 2, 0xFFFF);
    EXPECT_EQ(c.read(tim(4, SR), 2), 0x001Eu);
    c.write(tim(4, SR), 2, 0xFFF9);
    EXPECT_EQ(c.read(tim(4, SR), 2), 0x0018u);
}

TEST(ChipTimer, flag_raised_between_read_and_clearing_write_survives_a_write_of_ones) {
    chip::Chip c;
    clock_all(c);
    c.device<chip::Timer>(3).raise_flags(0x0001);
    c.set_access_hook([&c](const chip::Access& a) {
        if (a.dir == chip::Dir::Read && a.addr == tim(3, SR))
            c.device<chip::Timer>(3).raise_flags(0x0004);
    });
    const std::uint16_t seen = static_cast<std::uint16_t>(c.read(tim(3, SR), 2));
    EXPECT_EQ(seen, 0x0001);  // CC2IF came after the read
    c.write(tim(3, SR), 2, 0xFFFE);
    EXPECT_EQ(c.read(tim(3, SR), 2), 0x0004u);
    c.set_access_hook(nullptr);
    c.write(tim(3, SR), 2, seen & ~1u);  // a read-modify-write from the stale value loses it
    EXPECT_EQ(c.read(tim(3, SR), 2), 0u);
}

TEST(ChipTimer, interrupt_lines_follow_enabled_flags) {
    struct Case {
        unsigned timer;
        std::uint16_t dier, flags;
        std::uint64_t lines;
    };
    const Case cases[] = {
        {1, 0x0001, 0x0001, 1ull << 25}, {1, 0x0002, 0x0002, 1ull << 27},
        {1, 0x0010, 0x0011, 1ull << 27}, {1, 0x0000, 0x001F, 0},
        {1, 0x0001, 0x0002, 0},          {2, 0x0001, 0x0001, 1ull << 28},
        {3, 0x0008, 0x0008, 1ull << 29}, {3, 0x0008, 0x0001, 0},
        {4, 0x0001, 0x0001, 1ull << 30}, {4, 0x0004, 0x0004, 1ull << 30},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(k.timer, DIER), 2, k.dier);
        c.device<chip::Timer>(k.timer).raise_flags(k.flags);
        EXPECT_EQ(c.irq_lines(), k.lines) << "TIM" << k.timer << " DIER " << k.dier;
        c.write(tim(k.timer, SR), 2, 0);
        EXPECT_EQ(c.irq_lines(), 0u);
    }
}

TEST(ChipTimer, update_of_a_running_timer_raises_its_line) {
    chip::Chip c;
    clock_all(c);
    start_down(c, 4, 0, 6551);
    c.write(tim(4, DIER), 2, 1);
    c.advance(6551);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 0u);
    c.advance(6552);
    EXPECT_EQ(c.irq_lines(), 1ull << 30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << 30);
}

TEST(ChipTimer, compare_match_sets_ccxif_when_the_counter_reaches_ccrx) {
    struct Case {
        std::uint16_t cr1, cnt, ccr;
        std::uint64_t at;  // cycle after the start
    };
    const Case cases[] = {{0x01, 0, 40, 40},
                          {0x11, 99, 40, 59},
                          {0x11, 99, 99, 100},
                          {0x01, 0, 0, 100},
                          {0x01, 0, 100, 0}};
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(2, ARR), 2, 99);
        c.write(tim(2, CNT), 2, k.cnt);
        c.write(tim(2, CCR1 + 4), 2, k.ccr);  // channel 2, frozen output compare
        c.advance(10);
        c.write(tim(2, CR1), 2, k.cr1);
        std::uint64_t seen = 0;  // first cycle after the start with CC2IF, cycle by cycle
        for (std::uint64_t t = 11; t <= 310 && seen == 0; ++t) {
            c.advance(t);
            if (c.peek(tim(2, SR)) & 0x4) seen = t - 10;
        }
        EXPECT_EQ(seen, k.at) << "CR1 " << k.cr1 << " CNT " << k.cnt << " CCR " << k.ccr;
    }
}

namespace {

// Cycles in [from, to) during which the pin was high, from the recorded edges.
std::uint64_t high_cycles(const chip::Chip& c, chip::Pin p, std::uint64_t from, std::uint64_t to) {
    chip::Level level = chip::Level::Z;
    std::uint64_t since = from, high = 0;
    for (const chip::PinEdge& e : c.edges()) {
        if (!(e.pin == p)) continue;
        if (e.cycle > from && e.cycle < to && level == chip::Level::High) high += e.cycle - since;
        if (e.cycle >= to) break;
        if (e.cycle > from) since = e.cycle;
        level = e.level;
    }
    if (level == chip::Level::High) high += to - since;
    return high;
}

constexpr chip::Pin PB0{chip::Port::B, 0};
constexpr chip::Pin PA8{chip::Port::A, 8};

// TIM3 channel 3 on PB0 (alternate-function push-pull), ARR 719, started at cycle 100.
void pwm_tim3_ch3(chip::Chip& c, unsigned mode, bool down, bool inverted, std::uint16_t ccr) {
    clock_all(c);
    c.write(GPIOB + CRL, 4, 0x44444449);
    c.write(tim(3, ARR), 2, 719);
    c.write(tim(3, CNT), 2, down ? 719 : 0);
    c.write(tim(3, CCMR2), 2, static_cast<std::uint16_t>(mode << 4));
    c.write(tim(3, CCER), 2, inverted ? 0x0300 : 0x0100);
    c.write(tim(3, CCR1 + 8), 2, ccr);
    c.advance(100);
    c.write(tim(3, CR1), 2, down ? 0x0011 : 0x0001);
}

}  // namespace

TEST(ChipTimerPwm, high_time_per_period_for_modes_directions_and_polarity) {
    constexpr std::uint64_t kPeriod = 720;
    for (const unsigned mode : {6u, 7u}) {
        for (const bool down : {true, false}) {
            for (const bool inverted : {false, true}) {
                for (const std::uint16_t ccr : {0, 1, 359, 718, 719, 720, 0xFFFF}) {
                    chip::Chip c;
                    pwm_tim3_ch3(c, mode, down, inverted, ccr);
                    const std::uint64_t from = 100 + kPeriod, to = from + 4 * kPeriod;
                    c.advance(to);
                    // Mode 1: active CCR + 1 steps counting down, CCR steps counting up.
                    std::uint64_t active = std::min<std::uint64_t>(down ? ccr + 1u : ccr, kPeriod);
                    if (mode == 7) active = kPeriod - active;
                    const std::uint64_t want = inverted ? kPeriod - active : active;
                    EXPECT_EQ(high_cycles(c, PB0, from, to), 4 * want)
                        << "mode " << mode << (down ? " down" : " up") << " CCxP " << inverted
                        << " CCR " << ccr;
                }
            }
        }
    }
}

TEST(ChipTimerPwm, edges_fall_on_the_compare_and_update_steps) {
    chip::Chip c;
    pwm_tim3_ch3(c, 6, true, false, 359);
    c.advance(100 + 2 * 720);
    std::vector<std::pair<std::uint64_t, chip::Level>> got;
    for (const chip::PinEdge& e : c.edges()) got.emplace_back(e.cycle, e.level);
    const std::vector<std::pair<std::uint64_t, chip::Level>> want = {
        {0, chip::Level::Low},  // PB0 configured: the channel is low, counter stopped at 719
        {100 + 360, chip::Level::High},
        {100 + 720, chip::Level::Low},
        {100 + 1080, chip::Level::High},
        {100 + 1440, chip::Level::Low}};
    EXPECT_EQ(got, want);
}

TEST(ChipTimerPwm, duty_change_takes_effect_without_preload) {
    chip::Chip c;
    pwm_tim3_ch3(c, 6, true, false, 359);
    c.advance(100 + 720);
    c.write(tim(3, CCR1 + 8), 2, 99);
    c.advance(100 + 3 * 720);
    EXPECT_EQ(high_cycles(c, PB0, 100 + 720, 100 + 3 * 720), 2u * 100);
}

TEST(ChipTimerPwm, tim1_outputs_need_moe) {
    chip::Chip c;
    clock_all(c);
    c.write(GPIOA + CRH, 4, 0x44444449);  // PA8: TIM1 CH1, alternate-function push-pull
    c.write(tim(1, ARR), 2, 99);
    c.write(tim(1, CCMR1), 2, 0x0060);
    c.write(tim(1, CCER), 2, 0x0001);
    c.write(tim(1, CCR1), 2, 50);
    c.write(tim(1, CR1), 2, 0x0001);
    c.advance(1000);
    EXPECT_EQ(c.pin(PA8), chip::Level::Z);
    EXPECT_EQ(high_cycles(c, PA8, 0, 1000), 0u);
    c.write(tim(1, BDTR), 2, 0x8000);
    c.advance(1000 + 400);
    EXPECT_EQ(high_cycles(c, PA8, 1000, 1400), 4u * 50);
}

TEST(ChipTimerPwm, a_second_of_100khz_pwm_costs_two_events_per_period) {
    chip::Chip c({.keep_log = false, .keep_edges = false});
    pwm_tim3_ch3(c, 6, true, false, 359);
    start_down(c, 4, 0, 6551);  // the sample clock beside it
    std::uint64_t edges = 0;
    c.set_edge_listener([&edges](const chip::PinEdge&) { ++edges; });
    c.advance(100 + 72'000'000);
    EXPECT_EQ(edges, 200'000u);
    // 2 per PWM period, 1 per update of TIM4, and the first compare matches of the idle
    // channels (their CCxIF then stays set, so later matches change nothing).
    EXPECT_LE(c.events_processed(), 200'000u + 72'000'000u / 6552 + 10);
}

TEST(ChipTimerPwm, steady_periods_give_the_same_edges_as_periods_worked_out_one_by_one) {
    struct Case {
        unsigned mode;
        bool down;
        std::uint16_t ccr, psc;
    };
    const Case cases[] = {{6, true, 359, 0},
                          {6, false, 100, 0},
                          {7, true, 0, 2},
                          {6, true, 719, 0},
                          {7, false, 718, 1}};
    for (const Case& k : cases) {
        const auto run = [&k](bool rewrite) {
            chip::Chip c;
            c.write(tim(3, PSC), 2, k.psc);
            pwm_tim3_ch3(c, k.mode, k.down, false, k.ccr);
            c.write(tim(3, EGR), 2, 1);
            for (std::uint64_t t = 100; t < 100 + 60 * 720; t += 250) {
                c.advance(t);
                // Rewriting CCR3 with its own value changes nothing on the chip, but keeps the
                // model from replaying a recorded period.
                if (rewrite) c.write(tim(3, CCR1 + 8), 2, k.ccr);
            }
            std::vector<std::pair<std::uint64_t, chip::Level>> e;
            for (const chip::PinEdge& x : c.edges()) e.emplace_back(x.cycle, x.level);
            return std::make_pair(e, c.events_processed());
        };
        const auto steady = run(false);
        const auto worked = run(true);
        EXPECT_EQ(steady.first, worked.first) << "mode " << k.mode << " CCR " << k.ccr;
        EXPECT_EQ(steady.second, worked.second);
    }
}

TEST(ChipTimerPwm, writes_between_steady_periods_take_effect) {
    struct Case {
        const char* what;
        std::uint32_t addr;
        unsigned width;
        std::uint32_t value;
        std::uint64_t high;  // per 1440 cycles
    };
    const Case cases[] = {
        {"duty", tim(3, CCR1 + 8), 2, 99, 200},
        {"polarity", tim(3, CCER), 2, 0x0300, 1040},
        {"pin back to a plain output", GPIOB + CRL, 4, 0x44444441, 0},
        {"prescaler, loaded by UG", tim(3, PSC), 2, 1, 400},
    };
    constexpr std::uint64_t kWindow = 1440;  // two periods, or one with PSC 1
    for (const Case& k : cases) {
        chip::Chip c;
        pwm_tim3_ch3(c, 6, true, false, 199);
        const std::uint64_t t1 = 100 + 20 * 720 + 77;
        c.advance(t1);
        EXPECT_EQ(high_cycles(c, PB0, t1 - 10 * kWindow, t1 - 9 * kWindow), 400u);
        c.write(k.addr, k.width, k.value);
        if (k.addr == tim(3, PSC)) c.write(tim(3, EGR), 2, 1);
        const std::uint64_t t2 = t1 + 20 * kWindow;
        c.advance(t2);
        EXPECT_EQ(high_cycles(c, PB0, t2 - 10 * kWindow, t2), 10 * k.high) << k.what;
    }
}

TEST(ChipTimer, next_irq_event_skips_events_that_cannot_raise_a_line) {
    chip::Chip c;
    pwm_tim3_ch3(c, 6, true, false, 359);  // TIM3: PWM edges every 360 cycles, no interrupt
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);
    start_down(c, 4, 0, 6551);                  // at cycle 100
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);  // UIE still clear
    c.write(tim(4, DIER), 2, 1);
    EXPECT_EQ(c.next_irq_event(), 100u + 6552);
    EXPECT_EQ(c.next_event(), 100u + 360);
    c.advance(100 + 6552);
    EXPECT_EQ(c.irq_lines(), 1ull << 30);
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);  // UIF set: the line is already high
    c.write(tim(4, SR), 2, 0xFFFE);
    EXPECT_EQ(c.next_irq_event(), 100u + 2 * 6552);
}

TEST(ChipTimer, next_irq_event_is_never_after_an_enabled_compare_match) {
    struct Case {
        std::uint16_t cnt, ccr;
        std::uint64_t want;  // after the start; the match comes at `match`
        std::uint64_t match;
    };
    // Counting up, ARR 99: a match beyond the update is answered with the update.
    const Case cases[] = {{0, 40, 40, 40}, {50, 10, 50, 60}, {50, 99, 49, 49}};
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(2, ARR), 2, 99);
        c.write(tim(2, CNT), 2, k.cnt);
        c.write(tim(2, CCR1), 2, k.ccr);
        c.write(tim(2, DIER), 2, 0x2);  // CC1IE
        c.write(tim(2, CR1), 2, 0x0001);
        EXPECT_EQ(c.next_irq_event(), k.want) << "CNT " << k.cnt << " CCR " << k.ccr;
        c.advance(k.match - 1);
        EXPECT_EQ(c.irq_lines(), 0u);
        c.advance(k.match);
        EXPECT_EQ(c.irq_lines(), 1ull << 28);
    }
}

TEST(ChipTimer, reads_between_two_events_leave_the_next_update_where_it_was) {
    chip::Chip c;
    clock_all(c);
    start_down(c, 2, 0, 99);  // at cycle 0: updates at 100, 200, 300
    c.advance(40);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 59u);
    c.advance(70);
    EXPECT_EQ(c.read(tim(2, SR), 2), 0u);
    c.read(tim(2, CR1), 2);
    EXPECT_EQ(updates(c, 2, 3), (std::vector<std::uint64_t>{100, 200, 300}));
}

TEST(ChipTimerPwm, a_channel_leaving_pwm_mode_keeps_ocxref_as_it_stands_then) {
    struct Case {
        std::uint64_t at;  // of the switch to frozen mode; PWM 1, ARR 99, CCR 50, counting up
        chip::Level level;
    };
    // Second period: OCxREF is active up to the match at 150, inactive after it.
    const Case cases[] = {{130, chip::Level::High}, {170, chip::Level::Low}};
    constexpr chip::Pin PA0{chip::Port::A, 0};
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(GPIOA + CRL, 4, 0x44444449);  // PA0: TIM2 CH1, alternate-function push-pull
        c.write(tim(2, ARR), 2, 99);
        c.write(tim(2, CCR1), 2, 50);
        c.write(tim(2, CCMR1), 2, 0x0060);  // PWM mode 1, output not enabled yet
        c.write(tim(2, CR1), 2, 0x0001);
        c.advance(k.at);
        c.write(tim(2, CCMR1), 2, 0x0000);  // frozen: OCxREF stays
        c.write(tim(2, CCER), 2, 0x0001);
        EXPECT_EQ(c.pin(PA0), k.level) << "switch at " << k.at;
    }
}

TEST(ChipTimerPwm, steady_pwm_edges_come_without_events_and_a_mid_period_write_acts_at_once) {
    chip::Chip c;
    pwm_tim3_ch3(c, 6, true, false, 359);  // counting down from 719 at 100: high from CNT 359
    c.advance(100 + 2 * 720);
    const std::uint64_t events = c.events_processed();
    const std::size_t edges = c.edges().size();
    c.advance(100 + 10 * 720);
    EXPECT_EQ(c.events_processed(), events);  // the flags are all set: nothing but edges
    EXPECT_EQ(c.edges().size(), edges + 16);
    const std::uint64_t w = 100 + 10 * 720 + 100;  // CNT 619: still low
    c.advance(w);
    EXPECT_EQ(c.pin(PB0), chip::Level::Low);
    c.write(tim(3, CCR1 + 8), 2, 700);  // CNT <= CCR3 from now on
    c.advance(100 + 12 * 720);
    std::vector<std::pair<std::uint64_t, chip::Level>> got;
    for (const chip::PinEdge& e : c.edges()) {
        if (e.cycle >= w) got.emplace_back(e.cycle, e.level);
    }
    const std::vector<std::pair<std::uint64_t, chip::Level>> want = {
        {w, chip::Level::High},                    // at the write
        {100 + 11 * 720, chip::Level::Low},        // the wrap
        {100 + 11 * 720 + 19, chip::Level::High},  // CNT 700, 19 steps after the reload
        {100 + 12 * 720, chip::Level::Low}};
    EXPECT_EQ(got, want);
}

TEST(ChipTimerPwm, unrecorded_pwm_shows_on_its_pin_at_any_cycle) {
    chip::Chip quiet({.keep_log = false, .keep_edges = false});
    chip::Chip kept;
    pwm_tim3_ch3(quiet, 6, true, false, 359);
    pwm_tim3_ch3(kept, 6, true, false, 359);
    // CNT at cycle t: 719 - ((t - 100) mod 720); high while CNT <= 359.
    const std::uint64_t at[] = {459,
                                460,
                                819,
                                820,
                                1000,
                                100 + 720 * 1000 + 359,
                                100 + 720 * 1000 + 360,
                                100 + 720 * 5000 + 719};
    for (const std::uint64_t t : at) {
        quiet.advance(t);
        kept.advance(t);
        const bool high = (t - 100) % 720 >= 360;
        EXPECT_EQ(quiet.pin(PB0), high ? chip::Level::High : chip::Level::Low) << t;
        EXPECT_EQ(kept.pin(PB0), quiet.pin(PB0)) << t;
        EXPECT_EQ(quiet.read(tim(3, CNT), 2), 719 - (t - 100) % 720) << t;
    }
    EXPECT_TRUE(quiet.edges().empty());
}
