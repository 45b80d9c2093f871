// The timers as firmware drives them, run in the simulator: the periods and edges on the pins
// are the reference manual's figures (RM0008 14 and 15), and nothing is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drive_parse.h"
#include "drive_spec.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "tool_run.h"

namespace {

// Cycles of the edges of pin p to the given level, after cycle `from`.
std::vector<std::uint64_t> edges_to(const sim::Simulator& s, chip::Pin p, chip::Level level,
                                    std::uint64_t from = 0) {
    std::vector<std::uint64_t> at;
    for (const chip::PinEdge& e : s.chip().edges()) {
        if (e.pin == p && e.level == level && e.cycle > from) at.push_back(e.cycle);
    }
    return at;
}

const sim::PinStats* stats_of(const sim::Summary& sum, const std::string& name) {
    for (const sim::PinStats& p : sum.pins) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

constexpr chip::Pin PA0{chip::Port::A, 0};

}  // namespace

// TIM2 centre-aligned with ARR 999 at 8 MHz, PSC 0: the counter runs 0 -> 999 -> 0, a PWM
// period of 2 * 999 = 1998 ticks, 249.75 us; CCR1 500 keeps PA0 high 2 * 500 ticks of them.
TEST(TimersSim, centre_aligned_pwm_period_is_twice_arr) {
    sim::Simulator s(simtest::test_image("tim_centre"));
    ASSERT_EQ(s.run_for_time(2e6), sim::Stop::Reached);  // 2 ms
    const auto rises = edges_to(s, PA0, chip::Level::High);
    const auto falls = edges_to(s, PA0, chip::Level::Low, rises.at(0));
    ASSERT_GE(rises.size(), 7u);
    for (std::size_t i = 1; i < rises.size(); ++i) {
        EXPECT_EQ(rises[i] - rises[i - 1], 1998u) << i;
        EXPECT_EQ(falls[i - 1] - rises[i - 1], 1000u) << i;
    }
    EXPECT_DOUBLE_EQ(s.time_ns(rises[1]) - s.time_ns(rises[0]), 249750.0);
    const sim::Summary sum = s.summary();
    const sim::PinStats* pa0 = stats_of(sum, "PA0");
    ASSERT_NE(pa0, nullptr);
    EXPECT_EQ(pa0->period_min, 1998u);
    EXPECT_EQ(pa0->period_max, 1998u);
    EXPECT_TRUE(sum.model_reports.empty());
    EXPECT_TRUE(s.chip().reports().empty());
}

namespace {

constexpr chip::Pin PA8{chip::Port::A, 8}, PB12{chip::Port::B, 12}, PB13{chip::Port::B, 13};
constexpr std::uint32_t TIM1_SR = 0x40012C10, TIM1_BDTR = 0x40012C44;

}  // namespace

// TIM1 CH1 at 25 % (CCR1 250 of 1000) with DTG 16, CKD 0 at 72 MHz: CH1N falls at the update
// and CH1 rises 16 ticks (222 ns) later; CH1 high 250 - 16 = 234 ticks, CH1N high
// 1000 - 234 - 2 * 16 = 734. A break on BKIN (PB12 driven low at 10 ms) clears MOE and sets
// BIF: both outputs inactive at once, at their idle levels (OIS1 = 1, OIS1N = 0) 16 ticks later.
TEST(TimersSim, tim1_complementary_outputs_with_dead_time_and_break) {
    sim::PinDrive bkin;
    bkin.pin = PB12;
    bkin.changes = {{0.0, chip::Level::High}, {10e6, chip::Level::Low}};
    sim::Simulator s(simtest::test_image("tim_deadtime"),
                     sim::Options{.crystal = true, .drives = {bkin}});
    ASSERT_EQ(s.run_for_time(11e6), sim::Stop::Reached);
    std::uint64_t brk = 0;  // the cycle of the break
    for (const chip::PinEdge& e : s.chip().edges()) {
        if (e.pin == PB12 && e.level == chip::Level::Low) brk = e.cycle;
    }
    ASSERT_NE(brk, 0u);
    const auto ch1_up = edges_to(s, PA8, chip::Level::High);
    const auto ch1_down = edges_to(s, PA8, chip::Level::Low);
    const auto n_up = edges_to(s, PB13, chip::Level::High);
    const auto n_down = edges_to(s, PB13, chip::Level::Low);
    std::size_t periods = 0;
    for (std::size_t i = 2; i + 2 < n_down.size() && n_down[i + 1] < brk; ++i) {
        const std::uint64_t t = n_down[i];  // an update: CH1N falls
        const auto rise = std::upper_bound(ch1_up.begin(), ch1_up.end(), t);
        ASSERT_NE(rise, ch1_up.end());
        EXPECT_EQ(*rise - t, 16u);
        const auto fall = std::upper_bound(ch1_down.begin(), ch1_down.end(), *rise);
        EXPECT_EQ(*fall - *rise, 234u);
        const auto n_rise = std::upper_bound(n_up.begin(), n_up.end(), t);
        EXPECT_EQ(*n_rise - *fall, 16u);
        EXPECT_EQ(n_down[i + 1] - *n_rise, 734u);
        EXPECT_EQ(n_down[i + 1] - t, 1000u);
        ++periods;
    }
    EXPECT_GT(periods, 100u);
    EXPECT_NEAR(s.time_ns(brk + 16) - s.time_ns(brk), 222.2, 0.1);
    EXPECT_EQ(s.chip().peek(TIM1_BDTR) & 0x8000u, 0u);  // MOE cleared
    EXPECT_NE(s.chip().peek(TIM1_SR) & 0x80u, 0u);      // BIF
    EXPECT_EQ(s.chip().pin(PA8), chip::Level::High);    // OIS1
    EXPECT_EQ(s.chip().pin(PB13), chip::Level::Low);    // OIS1N
    EXPECT_EQ(edges_to(s, PA8, chip::Level::High, brk).back(), brk + 16);
    EXPECT_TRUE(s.summary().model_reports.empty());
}

namespace {

// The two phase-shifted trains of a quadrature encoder as `--drive PIN=file:` inputs: from
// 1 ms on (the start-up done) a step every 10 us, `forward` cycles with TI1 (PA8) leading TI2
// (PA9), then `back` cycles with TI2 leading.
void write_encoder_files(const std::string& ti1, const std::string& ti2, int forward, int back) {
    std::string a = "0 0\n", b = "0 0\n";
    int us = 1000;
    const int seq[4][2] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
    for (int c = 0; c < forward + back; ++c) {
        for (const auto& s : seq) {
            a += std::to_string(us) + "us " + std::to_string(c < forward ? s[0] : s[1]) + "\n";
            b += std::to_string(us) + "us " + std::to_string(c < forward ? s[1] : s[0]) + "\n";
            us += 10;
        }
    }
    tooltest::spit(ti1, a);
    tooltest::spit(ti2, b);
}

}  // namespace

// TIM1 in encoder mode 3 from two --drive file trains: each edge of either input counts, up
// while TI1 leads (5 cycles: 500 + 20), down while TI2 leads (3 cycles: 520 - 12), DIR showing
// the direction; the command runs them with nothing refused (exit 0).
TEST(TimersSim, encoder_from_two_driven_trains_counts_up_then_down) {
    const tooltest::ScratchDir dir;
    const std::string ti1 = dir / "ti1.txt", ti2 = dir / "ti2.txt";
    write_encoder_files(ti1, ti2, 5, 3);
    std::string error;
    const auto d1 = app::parse_drive("PA8=file:" + ti1, error);
    const auto d2 = app::parse_drive("PA9=file:" + ti2, error);
    ASSERT_TRUE(d1 && d2) << error;
    sim::Simulator s(simtest::test_image("tim_encoder"), sim::Options{.drives = {*d1, *d2}});
    constexpr std::uint32_t TIM1_CR1 = 0x40012C00, TIM1_CNT = 0x40012C24;
    ASSERT_EQ(s.run_for_time(995e3), sim::Stop::Reached);
    EXPECT_EQ(s.chip().peek(TIM1_CNT), 500u);
    ASSERT_EQ(s.run_for_time(1195e3), sim::Stop::Reached);  // 5 us before the back cycles
    EXPECT_EQ(s.chip().peek(TIM1_CNT), 520u);
    EXPECT_EQ(s.chip().peek(TIM1_CR1) & 0x10u, 0u);  // counting up
    ASSERT_EQ(s.run_for_time(1400e3), sim::Stop::Reached);
    EXPECT_EQ(s.chip().peek(TIM1_CNT), 508u);
    EXPECT_EQ(s.chip().peek(TIM1_CR1) & 0x10u, 0x10u);  // counting down
    EXPECT_TRUE(s.summary().model_reports.empty());

    const tooltest::Run run =
        tooltest::run_tool(STM32SIM_PATH,
                           {simtest::test_image("tim_encoder"), "--time", "2ms", "--drive",
                            "PA8=file:" + ti1, "--drive", "PA9=file:" + ti2},
                           dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

namespace {

constexpr std::uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr std::uint32_t kCr1 = 0x00, kSr = 0x10, kCnt = 0x24;

}  // namespace

// TIM2's TRGO on its update event drives ITR1 of TIM3 and TIM4 (RM0008 15.3.15, "Using one
// timer as prescaler for another"; "Control circuit in trigger mode"). TIM3 in trigger mode
// starts at the cycle of TIM2's first update: it has counted exactly the TIM2 steps after the
// first 65536, modulo its period of 50000. TIM4 in external clock mode 1 counts TIM2's updates:
// TIM4_CNT:TIM2_CNT advances by the cycles that pass, a 32-bit counter.
TEST(TimersSim, tim2_trgo_starts_tim3_and_clocks_tim4_as_the_high_half_of_a_32_bit_counter) {
    sim::Simulator s(simtest::test_image("tim_chain"));
    ASSERT_EQ(s.run_for_time(5e6), sim::Stop::Reached);  // 5 ms: before TIM2's first update
    const chip::Chip& c = s.chip();
    EXPECT_EQ(c.peek(kTim3 + kCr1) & 1u, 0u);  // TIM3 waits: CEN clear
    EXPECT_EQ(c.peek(kTim3 + kCnt), 0u);
    EXPECT_EQ(c.peek(kTim4 + kCnt), 0u);
    const auto count32 = [&] {
        return (std::uint64_t{c.peek(kTim4 + kCnt)} << 16) | c.peek(kTim2 + kCnt);
    };
    const std::uint64_t s0 = count32();
    const std::uint64_t c0 = c.now();
    ASSERT_EQ(s.run_for_time(40e6), sim::Stop::Reached);  // 45 ms: updates of TIM2 carried
    const std::uint64_t s1 = count32();
    EXPECT_GE(c.peek(kTim4 + kCnt), 4u);
    EXPECT_EQ(s1 - s0, c.now() - c0);            // one count per cycle, carried through TIM4
    EXPECT_EQ(c.peek(kTim3 + kCr1) & 1u, 1u);    // the trigger set CEN
    EXPECT_NE(c.peek(kTim3 + kSr) & 0x40u, 0u);  // and TIF
    EXPECT_EQ(c.peek(kTim3 + kCnt), (s1 - 65536) % 50000);
    EXPECT_TRUE(s.chip().reports().empty());
}
