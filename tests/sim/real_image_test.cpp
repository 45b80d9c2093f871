// Both real images from reset to main, and what a run of them records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "scb.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

class RealImage : public ::testing::TestWithParam<std::string> {
protected:
    RealImage() : s_(simtest::firmware_image(GetParam())) {}
    sim::Simulator s_;
};

TEST_P(RealImage, reset_to_main_reads_and_sets_shcsr_then_stores_aircr) {
    ASSERT_EQ(s_.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::vector<chip::Access> expected = {{0, 0xE000ED24, 4, 0x00000000, chip::Dir::Read},
                                                {0, 0xE000ED24, 4, 0x00070000, chip::Dir::Write},
                                                {0, 0xE000ED0C, 4, 0x05FA0300, chip::Dir::Write}};
    auto log = s_.chip().log();
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_LT(log[i].cycle, s_.cycles());
        log[i].cycle = 0;
        EXPECT_EQ(log[i], expected[i]) << "access " << i;
    }
    EXPECT_EQ(s_.chip().device<chip::Scb>().prigroup(), 3u);
}

TEST_P(RealImage, every_ram_byte_below_initial_sp_is_zero_when_main_starts) {
    ASSERT_EQ(s_.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint32_t top = s_.address_of("__initial_sp");
    ASSERT_EQ(top, 0x200004A8u);
    const auto ram = s_.read_memory(sim::kRamBase, top - sim::kRamBase);
    const auto nonzero = std::find_if(ram.begin(), ram.end(), [](auto b) { return b != 0; });
    EXPECT_EQ(nonzero, ram.end()) << "first non-zero byte at 0x" << std::hex
                                  << sim::kRamBase + (nonzero - ram.begin());
}

INSTANTIATE_TEST_SUITE_P(Images, RealImage, ::testing::Values("Tintelle", "Flimmer"),
                         [](const auto& info) { return info.param; });

TEST(Recording, vcd_holds_each_pb1_edge_at_its_time_in_ns) {
    sim::Simulator s(simtest::firmware_image("Flimmer"));
    ASSERT_EQ(s.run_for_time(450e6), sim::Stop::Reached);
    std::ostringstream vcd;
    s.write_vcd(vcd);
    const std::string text = vcd.str();
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
    EXPECT_NE(text.find("$var wire 1 ! PB1 $end"), std::string::npos);

    // the change lines after the header, against the model's edges
    std::string expected;
    for (const auto& e : s.chip().edges()) {
        if (e.pin == chip::Pin{chip::Port::B, 1}) {
            expected += fmt::format("#{}\n{}!\n", std::llround(s.time_ns(e.cycle)),
                                    e.level == chip::Level::High ? '1' : '0');
        }
    }
    const auto body = text.find("$end\n", text.find("$dumpvars")) + 5;
    EXPECT_EQ(text.substr(body, expected.size()), expected);
    EXPECT_EQ(s.chip().edges().size(), 5u);  // configured low, then 4 callbacks that move it

    const sim::Summary sum = s.summary();
    ASSERT_EQ(sum.pins.size(), 1u);
    EXPECT_EQ(sum.pins[0].name, "PB1");
    EXPECT_EQ(sum.pins[0].period_min, 14399880u);
    EXPECT_EQ(sum.pins[0].period_max, 14399880u);
    EXPECT_NEAR(sum.pins[0].duty_mean, 0.5, 1e-6);
    ASSERT_EQ(sum.exceptions.size(), 1u);
    EXPECT_EQ(sum.exceptions[0].number, 16u + 30u);
    EXPECT_EQ(sum.exceptions[0].handler, "TIM4_IRQHandler");
    EXPECT_EQ(sum.clocks.back().tree.hclk, 72'000'000u);
    ASSERT_TRUE(sum.stack_deepest);
    EXPECT_LT(sum.stack_top - *sum.stack_deepest, 1024u);
    EXPECT_EQ(sum.end.reason, sim::EndReason::TimeLimit);
}

}  // namespace

// A run that streams its recordings (the command's way: nothing kept in memory) writes the same
// VCD, trace and summary as one that keeps every access and edge, and starts them again on reset.
TEST(Recording, streamed_trace_and_spooled_vcd_match_the_kept_ones_across_a_reset) {
    const std::string image = simtest::firmware_image("Tintelle");
    sim::Simulator kept(image);
    sim::Simulator streamed(image, {.keep_log = false, .keep_edges = false});
    std::FILE* trace_file = std::tmpfile();
    std::FILE* spool = std::tmpfile();
    ASSERT_NE(trace_file, nullptr);
    ASSERT_NE(spool, nullptr);
    streamed.stream_trace(trace_file);
    streamed.spool_edges(spool);
    auto same = [&](double ns) {
        kept.run_for_time(ns);
        streamed.run_for_time(ns);
        std::string trace;
        std::fflush(trace_file);
        std::rewind(trace_file);
        for (int c = std::getc(trace_file); c != EOF; c = std::getc(trace_file)) {
            trace.push_back(static_cast<char>(c));
        }
        std::ostringstream kept_vcd, streamed_vcd, kept_trace;
        kept.write_vcd(kept_vcd);
        streamed.write_vcd(streamed_vcd);
        kept.write_trace(kept_trace);
        EXPECT_GT(kept.chip().edges().size(), 1000u);
        EXPECT_TRUE(streamed.chip().edges().empty());
        EXPECT_TRUE(streamed.chip().log().empty());
        EXPECT_EQ(streamed_vcd.str(), kept_vcd.str());
        EXPECT_EQ(trace, kept_trace.str());
        EXPECT_EQ(sim::summary_json(streamed.summary()), sim::summary_json(kept.summary()));
    };
    same(50e6);
    kept.reset();
    streamed.reset();
    same(20e6);
    std::fclose(spool);
    std::fclose(trace_file);
}
