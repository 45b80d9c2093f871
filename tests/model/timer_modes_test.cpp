// Timers: the centre-aligned counting modes, against the counter sequence and the PWM rule of
// the reference manual (RM0008 15.3.2 "Center-aligned mode", 15.3.10 "PWM mode").
#include <string>
#include <utility>
#include <vector>

#include "model_fixture.h"
#include "timer.h"

using namespace model_test;

namespace {

constexpr chip::Pin PA0{chip::Port::A, 0};

// The counter of a centre-aligned timer `j` steps after it started from 0, and its DIR then:
// 0, 1, .., ARR (DIR down from there), ARR - 1, .., 1, 0 (DIR up again), 1, ...
std::pair<unsigned, bool> centre_count(unsigned arr, std::uint64_t j) {
    const auto o = static_cast<unsigned>(j % (2 * arr));
    return {o <= arr ? o : 2 * arr - o, o >= arr};
}

// TIM2 counting centre-aligned (CMS = cms) with ARR = arr from CNT 0, PSC 0, started at cycle
// 100: the first step at 101. Channel 1 in PWM mode `mode` on PA0 with CCR1 = ccr.
void centre_pwm(chip::Chip& c, unsigned cms, std::uint16_t arr, unsigned mode, std::uint16_t ccr) {
    clock_all(c);
    c.write(GPIOA + CRL, 4, 0x4444444B);  // PA0: alternate-function push-pull
    c.write(tim(2, ARR), 2, arr);
    c.write(tim(2, CCMR1), 2, static_cast<std::uint16_t>(mode << 4));
    c.write(tim(2, CCER), 2, 0x0001);
    c.write(tim(2, CCR1), 2, ccr);
    c.advance(100);
    c.write(tim(2, CR1), 2, static_cast<std::uint16_t>(cms << 5 | 1u));
}

}  // namespace

// RM0008 figure "Counter timing diagram, internal clock divided by 1, TIMx_ARR = 6h" (centre-
// aligned): the counter counts up to ARR and down to 0; DIR reads the direction; the update
// event (UIF) comes at the overflow and at the underflow, every ARR steps.
TEST(ChipTimerCentre, counter_counts_up_then_down_with_dir_and_an_update_at_each_turn) {
    for (const unsigned cms : {1u, 2u, 3u}) {
        chip::Chip c;
        centre_pwm(c, cms, 6, 0, 0);
        std::vector<std::uint64_t> uif;
        for (std::uint64_t j = 1; j <= 30; ++j) {
            c.advance(100 + j);
            const auto [cnt, down] = centre_count(6, j);
            ASSERT_EQ(c.read(tim(2, CNT), 2), cnt) << "CMS " << cms << " step " << j;
            ASSERT_EQ((c.read(tim(2, CR1), 2) >> 4) & 1u, down ? 1u : 0u) << "step " << j;
            if (c.read(tim(2, SR), 2) & 1u) {
                uif.push_back(j);
                c.write(tim(2, SR), 2, 0xFFFE);
            }
        }
        EXPECT_EQ(uif, (std::vector<std::uint64_t>{6, 12, 18, 24, 30})) << "CMS " << cms;
        EXPECT_EQ(c.device<chip::Timer>(2).next_update(), 100u + 36);
    }
}

// DIR is read-only in the centre-aligned modes: a write of CR1 leaves the counter's direction.
TEST(ChipTimerCentre, dir_written_is_ignored_and_ug_clears_the_counter_counting_up) {
    chip::Chip c;
    centre_pwm(c, 1, 6, 0, 0);
    c.advance(100 + 8);  // counting down at 4
    c.write(tim(2, CR1), 2, 0x0021);
    EXPECT_EQ(c.read(tim(2, CR1), 2), 0x0031u);
    c.advance(100 + 9);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 3u);
    c.write(tim(2, EGR), 2, 1);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 0u);
    EXPECT_EQ(c.read(tim(2, CR1), 2), 0x0021u);
    c.advance(100 + 9 + 2);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 2u);
}

// CCxIF of an output channel sets at the match counting down (CMS 1), counting up (CMS 2) or
// both (CMS 3): CCR1 4 of ARR 8 is reached up at step 4 and down at step 12 of each period.
TEST(ChipTimerCentre, compare_flag_sets_in_the_directions_the_mode_gives) {
    const std::vector<std::uint64_t> want[4] = {{}, {12, 28}, {4, 20}, {4, 12, 20, 28}};
    for (const unsigned cms : {1u, 2u, 3u}) {
        for (const bool irq : {false, true}) {  // with CC1IE the matches are line events too
            chip::Chip c;
            centre_pwm(c, cms, 8, 0, 4);
            if (irq) c.write(tim(2, DIER), 2, 0x0002);
            std::vector<std::uint64_t> got;
            for (std::uint64_t j = 1; j <= 32; ++j) {
                c.advance(100 + j);
                if (c.read(tim(2, SR), 2) & 2u) {
                    got.push_back(j);
                    c.write(tim(2, SR), 2, 0xFFFD);
                }
            }
            EXPECT_EQ(got, want[cms]) << "CMS " << cms << " CC1IE " << irq;
        }
    }
}

// RM0008 figure "Center-aligned PWM waveforms (ARR = 8)": OCxREF is active while CNT < CCRx
// counting up and while CNT <= CCRx counting down (PWM mode 1; mode 2 the inverse): high
// 2 * CCRx of 2 * ARR steps, always low for CCRx 0, always high from CCRx = ARR on. The edges
// recorded match that rule applied step by step, with or without CCR1 rewritten with its own
// value (which makes the model plan the period again) between steps.
TEST(ChipTimerCentre, pwm_edges_follow_the_counter_step_by_step) {
    constexpr unsigned kArr = 8;
    for (const unsigned cms : {1u, 3u}) {
        for (const unsigned mode : {6u, 7u}) {
            for (const std::uint16_t ccr : {0, 1, 4, 7, 8, 9}) {
                for (const bool rewrite : {false, true}) {
                    chip::Chip c;
                    centre_pwm(c, cms, kArr, mode, ccr);
                    std::vector<std::pair<std::uint64_t, chip::Level>> want;
                    chip::Level level = chip::Level::Z;
                    for (std::uint64_t j = 0; j <= 5 * 2 * kArr; ++j) {
                        const auto [cnt, down] = centre_count(kArr, j);
                        const bool on = down ? cnt <= ccr : cnt < ccr;
                        const chip::Level l =
                            (on == (mode == 6)) ? chip::Level::High : chip::Level::Low;
                        if (l != level && j > 0) want.emplace_back(100 + j, l);
                        level = l;
                        if (rewrite && j % 3 == 0 && j > 0) {
                            c.advance(100 + j);
                            c.write(tim(2, CCR1), 2, ccr);
                        }
                    }
                    c.advance(100 + 5 * 2 * kArr);
                    std::vector<std::pair<std::uint64_t, chip::Level>> got;
                    for (const chip::PinEdge& e : c.edges()) {
                        if (e.pin == PA0 && e.cycle > 100) got.emplace_back(e.cycle, e.level);
                    }
                    EXPECT_EQ(got, want) << "CMS " << cms << " mode " << mode << " CCR " << ccr
                                         << (rewrite ? " rewritten" : "");
                }
            }
        }
    }
}

// TIM2 with ARR 999: a PWM period of 2 * 999 = 1998 counter steps; CCR1 500 gives 1000 high.
TEST(ChipTimerCentre, pwm_period_is_twice_arr) {
    chip::Chip c({.keep_log = false, .keep_edges = true});
    centre_pwm(c, 1, 999, 6, 500);
    c.advance(100 + 10 * 1998 + 1);
    std::vector<std::uint64_t> rises, falls;
    for (const chip::PinEdge& e : c.edges()) {
        if (!(e.pin == PA0) || e.cycle <= 100) continue;
        (e.level == chip::Level::High ? rises : falls).push_back(e.cycle);
    }
    ASSERT_EQ(rises.size(), 10u);
    ASSERT_EQ(falls.size(), 10u);
    for (std::size_t i = 0; i + 1 < rises.size(); ++i) {
        EXPECT_EQ(rises[i], 100 + 1998 * i + 1498) << i;           // reaching 500 counting down
        EXPECT_EQ(falls[i + 1], 100 + 1998 * (i + 1) + 500) << i;  // reaching 500 counting up
    }
    EXPECT_EQ(falls[0], 100u + 500);
    EXPECT_TRUE(c.reports().empty());
}
