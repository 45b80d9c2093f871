// The pin statistics made edge by edge as the run goes, when the edges are not kept, are those
// made from the kept edges at the end; and such a run keeps none.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

struct PinRun {
    const char* image;
    double ns;
};

class StreamedPins : public ::testing::TestWithParam<PinRun> {};

TEST_P(StreamedPins, equal_the_statistics_of_the_kept_edges) {
    const PinRun& r = GetParam();
    sim::Simulator kept(simtest::firmware_image(r.image), sim::Options{.keep_log = false});
    sim::Simulator streamed(simtest::firmware_image(r.image),
                            sim::Options{.keep_log = false, .keep_edges = false});
    ASSERT_EQ(kept.run_for_time(r.ns), sim::Stop::Reached);
    ASSERT_EQ(streamed.run_for_time(r.ns), sim::Stop::Reached);
    EXPECT_TRUE(streamed.chip().edges().empty());
    ASSERT_FALSE(kept.chip().edges().empty());
    const auto a = kept.summary().pins, b = streamed.summary().pins;
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(b[i].name, a[i].name);
        EXPECT_GT(a[i].edges, 0u);
        EXPECT_EQ(b[i].edges, a[i].edges);
        EXPECT_EQ(b[i].rising, a[i].rising);
        EXPECT_EQ(b[i].final_level, a[i].final_level);
        EXPECT_EQ(b[i].first_edge, a[i].first_edge);
        EXPECT_EQ(b[i].period_min, a[i].period_min);
        EXPECT_EQ(b[i].period_max, a[i].period_max);
        EXPECT_EQ(b[i].period_mode, a[i].period_mode);
        EXPECT_DOUBLE_EQ(b[i].period_mean, a[i].period_mean);
        EXPECT_DOUBLE_EQ(b[i].period_mode_share, a[i].period_mode_share);
        EXPECT_DOUBLE_EQ(b[i].duty_mean, a[i].duty_mean);
        EXPECT_DOUBLE_EQ(b[i].duty_min, a[i].duty_min);
        EXPECT_DOUBLE_EQ(b[i].duty_max, a[i].duty_max);
    }
}

// Tintelle's PB0 carries the 100 kHz PWM whose duty follows the sound; Flimmer's PB1 blinks.
INSTANTIATE_TEST_SUITE_P(Images, StreamedPins,
                         ::testing::Values(PinRun{"Tintelle", 40e6}, PinRun{"Flimmer", 450e6}),
                         [](const auto& info) { return std::string(info.param.image); });

}  // namespace

namespace {

// A run watched for a stop flag that stays 0 (the command's) is the run unwatched: the core
// coming back every kStopPollCycles cycles changes no cycle, instruction or pin figure.
TEST(StopFlag, left_at_zero_changes_nothing_in_the_run) {
    for (const char* image : {"Tintelle", "Flimmer"}) {
        SCOPED_TRACE(image);
        const double ns = 300e6;
        sim::Simulator plain(simtest::firmware_image(image), sim::Options{.keep_log = false});
        sim::Simulator watched(simtest::firmware_image(image), sim::Options{.keep_log = false});
        volatile std::sig_atomic_t flag = 0;
        watched.stop_on(&flag);
        ASSERT_EQ(plain.run_for_time(ns), sim::Stop::Reached);
        ASSERT_EQ(watched.run_for_time(ns), sim::Stop::Reached);
        ASSERT_GT(plain.cycles(), 4 * sim::Simulator::kStopPollCycles);
        const sim::Summary a = plain.summary(), b = watched.summary();
        EXPECT_EQ(b.cycles, a.cycles);
        EXPECT_EQ(b.instructions, a.instructions);
        EXPECT_EQ(b.idle_cycles, a.idle_cycles);
        EXPECT_EQ(b.accesses, a.accesses);
        EXPECT_EQ(sim::summary_json(b), sim::summary_json(a));
    }
}

// A flag set (by a signal handler) ends the run at the next boundary, interrupted, exit 7.
TEST(StopFlag, set_ends_the_run_interrupted_where_it_is) {
    sim::Simulator s(simtest::firmware_image("Tintelle"), sim::Options{.keep_log = false});
    ASSERT_EQ(s.run_for_time(10e6), sim::Stop::Reached);
    const std::uint64_t at = s.cycles();
    volatile std::sig_atomic_t flag = SIGTERM;
    s.stop_on(&flag);
    EXPECT_EQ(s.run_for_time(1e9), sim::Stop::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::Interrupted);
    EXPECT_EQ(s.end().cycle, s.cycles());
    EXPECT_LT(s.cycles(), at + sim::Simulator::kStopPollCycles);
    EXPECT_EQ(s.end().message.rfind("interrupted by SIGTERM: ran 10.", 0), 0u) << s.end().message;
    EXPECT_EQ(s.exit_code(), sim::kExitInterrupted);
    const sim::Summary sum = s.summary();
    EXPECT_EQ(sum.exit_code(), 7);
    EXPECT_NE(sim::summary_json(sum).find("\"reason\": \"interrupted\""), std::string::npos);
    EXPECT_NE(sim::format_summary(sum).find("(exit 7)"), std::string::npos);
    // Stopped again from outside: the end stays the first.
    s.interrupt("killed from the debugger");
    EXPECT_EQ(s.end().message.rfind("interrupted by SIGTERM", 0), 0u);
}

}  // namespace
