// Timers: the centre-aligned counting modes, against the counter sequence and the PWM rule of
// the reference manual (RM0008 15.3.2 "Center-aligned mode", 15.3.10 "PWM mode").
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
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

namespace {

constexpr chip::Pin PA8{chip::Port::A, 8}, PB12{chip::Port::B, 12}, PB13{chip::Port::B, 13};
constexpr std::uint32_t CR2 = 0x04, RCR = 0x30;

// Edges of pin p after cycle `from`, as (cycle, level).
std::vector<std::pair<std::uint64_t, chip::Level>> edges_of(const chip::Chip& c, chip::Pin p,
                                                            std::uint64_t from) {
    std::vector<std::pair<std::uint64_t, chip::Level>> v;
    for (const chip::PinEdge& e : c.edges()) {
        if (e.pin == p && e.cycle > from) v.emplace_back(e.cycle, e.level);
    }
    return v;
}

// TIM1 CH1 on PA8 and CH1N on PB13 (alternate-function push-pull), PWM mode 1 counting up with
// ARR = arr and CCR1 = ccr, CC1E and CC1NE, BDTR = bdtr (MOE and DTG); started at cycle 100.
void tim1_complementary(chip::Chip& c, std::uint16_t arr, std::uint16_t ccr, std::uint16_t bdtr,
                        std::uint16_t cr1 = 0x0001) {
    clock_all(c);
    c.write(GPIOA + CRH, 4, 0x4444444B);  // PA8
    c.write(GPIOB + CRH, 4, 0x44B44444);  // PB13
    c.write(tim(1, ARR), 2, arr);
    c.write(tim(1, CCR1), 2, ccr);
    c.write(tim(1, CCMR1), 2, 0x0060);
    c.write(tim(1, CCER), 2, 0x0005);  // CC1E, CC1NE
    c.write(tim(1, BDTR), 2, bdtr);
    c.advance(100);
    c.write(tim(1, CR1), 2, cr1);
}

using chip::Level;

}  // namespace

// RM0008 figure "Complementary output with dead-time insertion": OCxREF falls at the match
// (step 250 of 1000), OC1 with it, OC1N a dead time (DTG 16: 16 CK_INT periods) later; OCxREF
// rises at the update, OC1N falls with it, OC1 a dead time later. CH1 high 250 - 16, CH1N
// high 1000 - 250 - 16 = 1000 - 234 - 2 * 16.
TEST(ChipTimerDeadTime, ch1_and_ch1n_edges_a_dead_time_apart) {
    chip::Chip c;
    tim1_complementary(c, 999, 250, 0x8010);
    c.advance(100 + 3999);
    std::vector<std::pair<std::uint64_t, Level>> ch1, ch1n;
    for (std::uint64_t p = 1; p < 4; ++p) {
        const std::uint64_t t = 100 + 1000 * p;  // the update
        ch1.emplace_back(t + 16, Level::High);
        ch1.emplace_back(t + 250, Level::Low);
        ch1n.emplace_back(t, Level::Low);
        ch1n.emplace_back(t + 250 + 16, Level::High);
    }
    EXPECT_EQ(edges_of(c, PA8, 1000), ch1);
    EXPECT_EQ(edges_of(c, PB13, 1000), ch1n);
    EXPECT_TRUE(c.reports().empty());
}

// The dead time as DTG's four ranges and CR1.CKD (tDTS = 1, 2, 4 CK_INT periods) give it, seen
// as the delay from CH1N's fall to CH1's rise.
TEST(ChipTimerDeadTime, dtg_ranges_and_ckd_scale_the_dead_time) {
    struct Case {
        std::uint8_t dtg;
        unsigned ckd;
        std::uint64_t dead;
    };
    const Case cases[] = {{0x00, 0, 0},
                          {0x10, 0, 16},
                          {0x7F, 0, 127},
                          {0x85, 0, (64 + 5) * 2},
                          {0xC3, 0, (32 + 3) * 8},
                          {0xE1, 0, 33 * 16},
                          {0xFF, 0, 63 * 16},
                          {0x10, 1, 32},
                          {0xE1, 2, 33 * 16 * 4}};
    for (const Case& k : cases) {
        chip::Chip c;
        tim1_complementary(c, 9999, 5000, static_cast<std::uint16_t>(0x8000 | k.dtg),
                           static_cast<std::uint16_t>(k.ckd << 8 | 1u));
        c.advance(100 + 2 * 10000 + 1);
        const std::uint64_t t = 100 + 10000;  // the first update
        const auto ch1 = edges_of(c, PA8, t - 1), ch1n = edges_of(c, PB13, t - 1);
        ASSERT_FALSE(ch1.empty()) << int(k.dtg);
        ASSERT_FALSE(ch1n.empty()) << int(k.dtg);
        EXPECT_EQ(ch1n[0], std::make_pair(t, Level::Low)) << int(k.dtg);
        EXPECT_EQ(ch1[0], std::make_pair(t + k.dead, Level::High)) << int(k.dtg) << " " << k.ckd;
    }
}

// A pulse of OCxREF shorter than the dead time makes none on OCx; OCxN is low from OCxREF's
// rise to a dead time after its fall.
TEST(ChipTimerDeadTime, a_pulse_shorter_than_the_dead_time_is_not_made) {
    chip::Chip c;
    tim1_complementary(c, 999, 10, 0x8010);  // OCxREF high 10 steps, dead time 16
    c.advance(100 + 2999);
    EXPECT_TRUE(edges_of(c, PA8, 1000).empty());
    const std::vector<std::pair<std::uint64_t, Level>> want = {
        {1100, Level::Low}, {1126, Level::High}, {2100, Level::Low}, {2126, Level::High}};
    EXPECT_EQ(edges_of(c, PB13, 1000), want);
}

// MOE clear: with OSSI the outputs go inactive at once and to OIS1 / OIS1N a dead time later;
// without OSSI the timer lets go of them. Only CC1NE: CH1N is OCxREF, not inverted.
TEST(ChipTimerDeadTime, idle_states_with_moe_clear_and_single_outputs) {
    {
        chip::Chip c;
        clock_all(c);
        c.write(tim(1, CR2), 2, 0x0100);          // OIS1 = 1, OIS1N = 0
        tim1_complementary(c, 999, 500, 0x8410);  // OSSI, MOE, DTG 16
        c.advance(100 + 1000 + 100);              // CH1 high, CH1N low
        ASSERT_EQ(c.pin(PA8), Level::High);
        c.write(tim(1, BDTR), 2, 0x0410);  // MOE cleared
        EXPECT_EQ(c.pin(PA8), Level::Low);
        EXPECT_EQ(c.pin(PB13), Level::Low);
        c.advance(100 + 1000 + 100 + 16);
        EXPECT_EQ(c.pin(PA8), Level::High);  // OIS1
        EXPECT_EQ(c.pin(PB13), Level::Low);  // OIS1N
        c.write(tim(1, CR2), 2, 0x0200);     // OIS1 = 0, OIS1N = 1
        c.advance(100 + 5000);
        EXPECT_EQ(c.pin(PA8), Level::Low);
        EXPECT_EQ(c.pin(PB13), Level::High);
        c.write(tim(1, BDTR), 2, 0x0010);  // OSSI clear: not driven
        EXPECT_EQ(c.pin(PA8), Level::Z);
        EXPECT_EQ(c.pin(PB13), Level::Z);
    }
    {
        chip::Chip c;
        tim1_complementary(c, 999, 250, 0x8000);
        c.write(tim(1, CCER), 2, 0x0004);  // CC1NE alone
        c.advance(100 + 3000);
        EXPECT_EQ(c.pin(PA8), Level::Z);
        std::uint64_t high = 0;
        Level l = c.pin(PB13);
        std::uint64_t since = 100 + 1000;
        for (const auto& [at, lv] : edges_of(c, PB13, 100 + 1000)) {
            if (l == Level::High) high += at - since;
            l = lv;
            since = at;
        }
        if (l == Level::High) high += 100 + 3000 - since;
        EXPECT_EQ(high, 2u * 250);  // OCxREF's high time
    }
}

// A break (BKIN on PB12 at its active level, BKP 0: low) clears MOE and sets BIF, raising
// TIM1_BRK with BIE; MOE cannot be set while it lasts; with AOE it sets again at the first
// update after the break input went inactive.
TEST(ChipTimerBreak, bkin_clears_moe_and_sets_bif_and_aoe_sets_moe_again) {
    chip::Chip c;
    clock_all(c);
    c.drive_pin(PB12, Level::High, 0);
    c.write(tim(1, CR2), 2, 0x0100);          // OIS1 = 1
    c.write(tim(1, DIER), 2, 0x0080);         // BIE
    tim1_complementary(c, 999, 500, 0xD410);  // MOE, AOE, BKE, OSSI, DTG 16
    c.advance(100 + 1200);
    EXPECT_EQ(c.read(tim(1, SR), 2) & 0x80u, 0u);
    c.drive_pin(PB12, Level::Low, 100 + 1300);
    c.advance(100 + 1300);
    EXPECT_EQ(c.read(tim(1, BDTR), 2) & 0x8000u, 0u);
    EXPECT_NE(c.read(tim(1, SR), 2) & 0x80u, 0u);
    EXPECT_EQ(c.irq_lines() & (1ull << 24), 1ull << 24);  // TIM1_BRK
    c.advance(100 + 1300 + 16);
    EXPECT_EQ(c.pin(PA8), Level::High);  // OIS1
    EXPECT_EQ(c.pin(PB13), Level::Low);
    c.write(tim(1, BDTR), 2, 0xD410);  // MOE held off while the break lasts
    EXPECT_EQ(c.read(tim(1, BDTR), 2) & 0x8000u, 0u);
    c.advance(100 + 3000);  // updates at 2100, 3100: still in break
    EXPECT_EQ(c.read(tim(1, BDTR), 2) & 0x8000u, 0u);
    c.drive_pin(PB12, Level::High, 100 + 3500);
    c.advance(100 + 3999);
    EXPECT_EQ(c.read(tim(1, BDTR), 2) & 0x8000u, 0u);
    c.advance(100 + 4000);  // the update
    EXPECT_NE(c.read(tim(1, BDTR), 2) & 0x8000u, 0u);
    c.advance(100 + 4016);
    EXPECT_EQ(c.pin(PA8), Level::High);  // PWM again, CH1 a dead time after the update
    EXPECT_EQ(c.pin(PB13), Level::Low);
}

// TIM1_RCR: an update every RCR + 1 overflows counting up, every RCR + 1 half periods
// centre-aligned.
TEST(ChipTimerRepetition, an_update_every_rcr_plus_one_wraps) {
    struct Case {
        std::uint16_t cr1, rcr;
        std::vector<std::uint64_t> want;
    };
    const Case cases[] = {
        {0x0001, 2, {300, 600, 900}}, {0x0021, 1, {200, 400, 600}}, {0x0001, 0, {100, 200, 300}}};
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(1, ARR), 2, k.cr1 == 0x0021 ? 100 : 99);
        c.write(tim(1, RCR), 2, k.rcr);
        c.write(tim(1, EGR), 2, 1);  // RCR into the repetition counter
        c.write(tim(1, SR), 2, 0);
        c.advance(100);
        c.write(tim(1, CR1), 2, k.cr1);
        EXPECT_EQ(c.device<chip::Timer>(1).next_update(), 100 + k.want[0]);
        std::vector<std::uint64_t> got;
        while (got.size() < 3 && c.now() < 5000) {
            c.advance(c.next_event());
            if (c.read(tim(1, SR), 2) & 1u) {
                got.push_back(c.now() - 100);
                c.write(tim(1, SR), 2, 0xFFFE);
            }
        }
        EXPECT_EQ(got, k.want) << "CR1 " << k.cr1 << " RCR " << k.rcr;
    }
}

// CR2.CCPC: CCxE, CCxNE and OCxM wait for the COM event (EGR.COMG), which sets COMIF.
TEST(ChipTimerCom, preloaded_enables_take_effect_at_the_com_event) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(1, CR2), 2, 0x0001);  // CCPC
    tim1_complementary(c, 999, 500, 0x8000);
    c.advance(300);
    EXPECT_EQ(c.pin(PA8), Level::Z);
    EXPECT_EQ(c.read(tim(1, CCER), 2), 0x0005u);  // reads what was written
    c.write(tim(1, EGR), 2, 0x0020);              // COMG
    EXPECT_NE(c.read(tim(1, SR), 2) & 0x20u, 0u);
    EXPECT_EQ(c.pin(PA8), Level::High);
    EXPECT_EQ(c.pin(PB13), Level::Low);
    c.write(tim(1, CCMR1), 2, 0x0040);  // forced inactive, preloaded
    EXPECT_EQ(c.pin(PA8), Level::High);
    c.write(tim(1, EGR), 2, 0x0020);
    EXPECT_EQ(c.pin(PA8), Level::Low);
    EXPECT_EQ(c.pin(PB13), Level::High);
}

// TIM1's new signals at their pins, without remap and under TIM1_REMAP 1 (partial) and 3; ETR
// of TIM2-4.
TEST(ChipTimerPins, complementary_break_and_trigger_inputs_are_routed) {
    struct Case {
        const char* route;
        const char* pin;
        const char* partial;  // TIM1_REMAP / TIM2_REMAP 1
    };
    const Case cases[] = {{"TIM1_CH1N", "PB13", "PA7"}, {"TIM1_CH2N", "PB14", "PB0"},
                          {"TIM1_CH3N", "PB15", "PB1"}, {"TIM1_BKIN", "PB12", "PA6"},
                          {"TIM1_ETR", "PA12", "PA12"}, {"TIM2_ETR", "PA0", "PA15"},
                          {"TIM3_ETR", "PD2", "PD2"},   {"TIM4_ETR", "PE0", "PE0"}};
    const auto& rows = chip::board::stm32f103();
    for (const Case& k : cases) {
        const auto r = chip::board::route(rows, k.route);
        ASSERT_TRUE(r.has_value()) << k.route;
        EXPECT_EQ(r->signal->pin.name(), k.pin) << k.route;
        const std::string field = std::string(k.route).substr(0, 4) + "_REMAP";
        EXPECT_EQ(chip::board::pin_under(*r->signal, field, 1).name(), k.partial) << k.route;
    }
}

// What the timers do not model is named when written, never stored and ignored in silence.
TEST(ChipTimerNotes, unmodelled_settings_are_reported_by_name) {
    struct Case {
        std::uint32_t addr;
        std::uint16_t value;
        const char* says;
    };
    const Case cases[] = {
        {tim(1, 0x08), 0x0004, "TIM1_SMCR.SMS = 4 (reset mode) from TS = 0 (ITR0, another"},
        {tim(1, 0x08), 0x4100, "TIM1_SMCR.ETF/ETPS: the filter and prescaler of ETR"},
        {tim(1, CR2), 0x0008, "TIM1_CR2.CCDS = 1: DMA requests are not modelled"},
        {tim(1, CR2), 0x0080, "TIM1_CR2.TI1S = 1"},
        {tim(1, CR2), 0x0004, "TIM1_CR2.CCUS = 1"},
        {tim(2, DIER), 0x0100, "DMA requests (UDE, CCxDE, COMDE, TDE) are not modelled"},
        {tim(1, 0x48), 0x0005, "TIM1_DCR: DMA bursts are not modelled"},
        {tim(1, BDTR), 0x0100, "TIM1_BDTR.LOCK = 1"},
        {tim(1, CR1), 0x0300, "TIM1_CR1.CKD = 3 is reserved"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(k.addr, 2, k.value);
        ASSERT_EQ(c.reports().size(), 1u) << k.says;
        EXPECT_NE(c.reports()[0].text.find(k.says), std::string::npos) << c.reports()[0].text;
    }
}

// TIM1_DMAR: a single access reaches the register at DCR.DBA (here 11: CCR1 at 0x34 / 4 = 13).
TEST(ChipTimerNotes, dmar_reaches_the_register_at_dba) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(1, 0x48), 2, 13);  // DBA = 13: CCR1
    c.clear_reports();
    c.write(tim(1, 0x4C), 2, 1234);
    EXPECT_EQ(c.read(tim(1, CCR1), 2), 1234u);
    EXPECT_EQ(c.read(tim(1, 0x4C), 2), 1234u);
    EXPECT_TRUE(c.reports().empty());
}

// RM0008 figure "Example of one pulse mode": PWM mode 2 with CCR1 40 and ARR 99, OPM: the
// output rises at the match and falls at the update, where the counter stops (CEN cleared).
// Centre-aligned, the counter stops at its first update too (the overflow).
TEST(ChipTimerOnePulse, the_counter_stops_at_the_update) {
    for (const unsigned cms : {0u, 1u}) {
        chip::Chip c;
        clock_all(c);
        c.write(GPIOA + CRL, 4, 0x4444444B);  // PA0: TIM2 CH1
        c.write(tim(2, ARR), 2, 99);
        c.write(tim(2, CCR1), 2, 40);
        c.write(tim(2, CCMR1), 2, 0x0070);  // PWM mode 2
        c.write(tim(2, CCER), 2, 0x0001);
        c.advance(100);
        c.write(tim(2, CR1), 2, static_cast<std::uint16_t>(cms << 5 | 0x0009));  // OPM, CEN
        c.advance(1000);
        const std::vector<std::pair<std::uint64_t, Level>> want =
            cms == 0 ? std::vector<std::pair<std::uint64_t, Level>>{{140, Level::High},
                                                                    {200, Level::Low}}
                     : std::vector<std::pair<std::uint64_t, Level>>{{140, Level::High}};
        EXPECT_EQ(edges_of(c, PA0, 100), want) << "CMS " << cms;
        EXPECT_EQ(c.read(tim(2, CR1), 2) & 1u, 0u);
        EXPECT_EQ(c.read(tim(2, CNT), 2), cms == 0 ? 0u : 99u);
        EXPECT_EQ(c.read(tim(2, SR), 2) & 1u, 1u);
    }
}

// OCxCE: a high level on ETRF (TIM3_ETR on PD2) clears OCxREF at once, and it stays low until
// the first update event with ETRF low.
TEST(ChipTimerEtr, etrf_clears_ocxref_until_the_next_update) {
    constexpr chip::Pin PA6{chip::Port::A, 6}, PD2{chip::Port::D, 2};
    chip::Chip c;
    clock_all(c);
    c.drive_pin(PD2, Level::Low, 0);
    c.write(GPIOA + CRL, 4, 0x4B444444);  // PA6: TIM3 CH1
    c.write(tim(3, ARR), 2, 99);
    c.write(tim(3, CCR1), 2, 50);
    c.write(tim(3, CCMR1), 2, 0x00E0);  // PWM mode 1, OC1CE
    c.write(tim(3, CCER), 2, 0x0001);
    c.advance(100);
    c.write(tim(3, CR1), 2, 0x0001);
    c.drive_pin(PD2, Level::High, 220);
    c.drive_pin(PD2, Level::Low, 310);
    c.advance(499);
    const std::vector<std::pair<std::uint64_t, Level>> want = {{150, Level::Low},
                                                               {200, Level::High},
                                                               {220, Level::Low},
                                                               {400, Level::High},
                                                               {450, Level::Low}};
    EXPECT_EQ(edges_of(c, PA6, 100), want);
    EXPECT_TRUE(c.reports().empty());
}

// RM0008 figure "Example of counter operation in encoder interface mode": TI1 leading TI2 by a
// quarter period counts up, TI2 leading counts down; encoder mode 3 counts each edge of both,
// mode 1 those of TI2 and mode 2 those of TI1. Through 0 the counter wraps to ARR with an update.
TEST(ChipTimerEncoder, quadrature_counts_up_then_down) {
    constexpr chip::Pin PA9{chip::Port::A, 9};
    struct Case {
        std::uint16_t sms;
        unsigned per_cycle;  // counts per cycle of the inputs
    };
    for (const Case k : {Case{3, 4}, Case{1, 2}, Case{2, 2}}) {
        chip::Chip c;
        clock_all(c);
        c.drive_pin(PA8, Level::Low, 0);
        c.drive_pin(PA9, Level::Low, 0);
        c.write(tim(1, ARR), 2, 999);
        c.write(tim(1, CNT), 2, 5);
        c.write(tim(1, CCMR1), 2, 0x0101);  // CC1S = CC2S = 01
        c.write(tim(1, 0x08), 2, k.sms);
        c.write(tim(1, CR1), 2, 0x0001);
        std::uint64_t t = 100;
        // (TI1, TI2) steps: forward 00 10 11 01, backward 00 01 11 10
        const auto cycle = [&](bool forward) {
            const bool seq[4][2] = {{true, false}, {true, true}, {false, true}, {false, false}};
            for (const auto& s : seq) {
                c.drive_pin(PA8, (forward ? s[0] : s[1]) ? Level::High : Level::Low, t);
                c.drive_pin(PA9, (forward ? s[1] : s[0]) ? Level::High : Level::Low, t);
                t += 50;
                c.advance(t);
            }
        };
        for (int i = 0; i < 3; ++i) cycle(true);
        EXPECT_EQ(c.read(tim(1, CNT), 2), 5u + 3 * k.per_cycle) << "SMS " << k.sms;
        EXPECT_EQ(c.read(tim(1, CR1), 2) & 0x10u, 0u);  // DIR: up
        EXPECT_EQ(c.read(tim(1, SR), 2) & 1u, 0u);
        for (int i = 0; i < 5; ++i) cycle(false);
        const unsigned want = (1000u + 5 + 3 * k.per_cycle - 5 * k.per_cycle) % 1000u;
        EXPECT_EQ(c.read(tim(1, CNT), 2), want) << "SMS " << k.sms;
        EXPECT_EQ(c.read(tim(1, CR1), 2) & 0x10u, 0x10u);             // DIR: down
        EXPECT_EQ(c.read(tim(1, SR), 2) & 1u, k.sms == 3 ? 1u : 0u);  // through 0 with mode 3
        EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
    }
}

// TIM1's slave modes from TI1FP1 (PA8, SMCR.TS = 101) and external clock mode 2 from ETRF
// (PA12, SMCR.ECE), as RM0008 14.3.14 and 14.3.3 describe them: trigger mode starts the
// counter at the rising edge, gated mode counts while TRGI is high, reset mode restarts it with
// an update, external clock mode 1 counts TRGI's rising edges; each sets TIF.
TEST(ChipTimerSlave, trigger_gated_reset_and_external_clock_modes) {
    constexpr chip::Pin PA12{chip::Port::A, 12};
    struct Case {
        const char* what;
        std::uint16_t smcr, cr1, psc;
        std::vector<std::pair<std::uint64_t, Level>> drive;   // on PA8, or PA12 with ECE
        std::vector<std::pair<std::uint64_t, unsigned>> cnt;  // CNT read at these cycles
        bool uif;
    };
    std::vector<std::pair<std::uint64_t, Level>> pulses;
    for (std::uint64_t t = 200; t < 200 + 10 * 20; t += 20) {
        pulses.emplace_back(t, Level::High);
        pulses.emplace_back(t + 10, Level::Low);
    }
    const Case cases[] = {
        {"trigger", 0x0056, 0x0000, 0, {{500, Level::High}}, {{450, 0}, {600, 100}}, false},
        {"gated",
         0x0055,
         0x0001,
         0,
         {{200, Level::High}, {300, Level::Low}},
         {{150, 0}, {250, 50}, {400, 100}},
         false},
        {"reset", 0x0054, 0x0001, 0, {{350, Level::High}}, {{300, 200}, {400, 50}}, true},
        {"external clock 1", 0x0057, 0x0001, 0, pulses, {{150, 0}, {500, 10}}, false},
        {"external clock 1, PSC 1", 0x0057, 0x0001, 1, pulses, {{500, 5}}, false},
        {"external clock 2", 0x4000, 0x0001, 0, pulses, {{500, 10}}, false},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        const chip::Pin in = (k.smcr & 0x4000) ? PA12 : PA8;
        c.drive_pin(in, Level::Low, 0);
        for (const auto& [at, l] : k.drive) c.drive_pin(in, l, at);
        c.write(tim(1, ARR), 2, 999);
        c.write(tim(1, PSC), 2, k.psc);
        c.write(tim(1, EGR), 2, 1);
        c.write(tim(1, SR), 2, 0);
        c.write(tim(1, CCMR1), 2, 0x0001);  // CC1S = 01: TI1
        c.write(tim(1, 0x08), 2, k.smcr);
        c.advance(100);
        c.write(tim(1, CR1), 2, k.cr1);
        for (const auto& [at, want] : k.cnt) {
            c.advance(at);
            EXPECT_EQ(c.read(tim(1, CNT), 2), want) << k.what << " at " << at;
        }
        const unsigned sr = c.read(tim(1, SR), 2);
        EXPECT_EQ(sr & 1u, k.uif ? 1u : 0u) << k.what;
        EXPECT_EQ(sr & 0x40u, (k.smcr & 7u) != 0 ? 0x40u : 0u) << k.what;  // TIF
        EXPECT_TRUE(c.reports().empty()) << k.what << ": " << c.reports()[0].text;
    }
}

// RM0008 "PWM input mode": IC1 captures TI1's rising edges (CC1S = 01), IC2 its falling ones
// (CC2S = 10, CC2P), and the slave controller resets the counter at each rising edge (SMCR
// TS = TI1FP1, SMS = reset): CCR1 holds the period, CCR2 the high time, in counter ticks.
TEST(ChipTimerSlave, pwm_input_measures_period_and_high_time) {
    chip::Chip c;
    clock_all(c);
    c.drive_pin(PA8, Level::Low, 0);
    for (std::uint64_t t = 1000; t < 1000 + 5 * 300; t += 300) {
        c.drive_pin(PA8, Level::High, t);
        c.drive_pin(PA8, Level::Low, t + 100);
    }
    c.write(tim(1, CCMR1), 2, 0x0201);  // CC1S = 01 (TI1), CC2S = 10 (TI1)
    c.write(tim(1, CCER), 2, 0x0031);   // CC1E, CC2E, CC2P: falling
    c.write(tim(1, 0x08), 2, 0x0054);   // TS = TI1FP1, SMS = reset
    c.write(tim(1, CR1), 2, 0x0001);
    c.advance(1000 + 4 * 300 + 150);
    EXPECT_EQ(c.read(tim(1, CCR1), 2), 300u);
    EXPECT_EQ(c.read(tim(1, CCR1 + 4), 2), 100u);
    EXPECT_EQ(c.read(tim(1, CNT), 2), 150u);
    EXPECT_TRUE(c.reports().empty());
}
