// The timers as firmware drives them, run in the simulator: the periods and edges on the pins
// are the reference manual's figures (RM0008 14 and 15), and nothing is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"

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
