// The pin statistics made edge by edge as the run goes, when the edges are not kept, are those
// made from the kept edges at the end; and such a run keeps none.

#include <gtest/gtest.h>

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
