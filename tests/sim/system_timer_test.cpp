// SysTick, the system reset and the debug cycle counter, as firmware uses them.

#include <gtest/gtest.h>

#include <vector>

#include "cycle_model.h"
#include "scb.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

struct TickCase {
    const char* image;
    unsigned tick;  // core cycles per SysTick clock tick: 1, or 8 on HCLK/8
};

class SysTick1ms : public ::testing::TestWithParam<TickCase> {};

// SysTick_Config(72000): the exception RVR + 1 ticks after the enabling store (the first tick
// loads RVR into the cleared counter), then every 72000 cycles; the handler's first instruction
// 12 cycles of entry and the 2 wait states of its fetch from flash later, the core idling. On
// HCLK/8 the ticks fall on the multiples of 8.
TEST_P(SysTick1ms, handler_runs_every_72000_cycles_that_is_every_millisecond) {
    const unsigned tick = GetParam().tick;
    sim::Simulator s(simtest::test_image(GetParam().image));
    std::uint64_t enable = 0;
    s.add_breakpoint(s.address_of("systick_enable"),
                     [&](std::uint32_t, std::uint64_t c) { enable = c; });
    std::vector<std::uint64_t> entries, taken;
    s.add_breakpoint(s.address_of("SysTick_Handler"),
                     [&](std::uint32_t, std::uint64_t c) { entries.push_back(c); });
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) taken.push_back(e.taken_at);
    });
    ASSERT_EQ(s.run_until_pc("idle", 1'000'000), sim::Stop::Reached);
    ASSERT_NE(enable, 0u);
    ASSERT_EQ(s.run_until(enable + 10 * 72000 + 100), sim::Stop::Reached);
    ASSERT_EQ(entries.size(), 10u);
    const std::uint64_t first_tick = (enable / tick + 1) * tick;
    for (unsigned k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(taken[k], first_tick + (72000 - tick) + 72000 * k) << k;
        EXPECT_EQ(entries[k], taken[k] + sim::cycle_model::kEntry + 2) << k;
        if (k > 0) {
            EXPECT_NEAR(s.time_ns(entries[k]) - s.time_ns(entries[k - 1]), 1e6, 1e-3);
        }
    }
    EXPECT_EQ(s.read_u32(s.address_of("results") + 4), 10u);
    EXPECT_EQ(s.summary().exceptions.at(0).name, "SysTick");
    EXPECT_TRUE(s.chip().reports().empty());
    EXPECT_GT(s.summary().idle_cycles, 9u * 71000);  // the waits were skipped
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTick1ms,
                         ::testing::Values(TickCase{"systick", 1}, TickCase{"systick_ref", 8}),
                         [](const auto& info) { return std::string(info.param.image); });

TEST(SystemReset, nvic_systemreset_runs_the_reset_handler_again_with_ram_as_it_was) {
    sim::Simulator s(simtest::test_image("sysreset"));
    std::vector<std::uint64_t> mains, requests;
    s.add_breakpoint(s.address_of("main"),
                     [&](std::uint32_t, std::uint64_t c) { mains.push_back(c); });
    s.add_breakpoint(s.address_of("reset_request"),
                     [&](std::uint32_t, std::uint64_t c) { requests.push_back(c); });
    std::vector<sim::ExceptionEvent> resets;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.number == 1) resets.push_back(e);
    });
    bool stopped_after = false;
    s.add_breakpoint(s.address_of("after_request"),
                     [&](std::uint32_t, std::uint64_t) { stopped_after = true; });
    ASSERT_EQ(s.run_until_pc("stay", 1'000'000), sim::Stop::Reached);
    EXPECT_FALSE(stopped_after);  // the reset follows the store itself
    ASSERT_EQ(mains.size(), 3u);
    ASSERT_EQ(resets.size(), 2u);
    for (unsigned k = 0; k < 2; ++k) {
        // the store (2 cycles) completes, then the core starts again at the reset vector
        EXPECT_EQ(resets[k].cycle, requests[k] + 2);
        EXPECT_EQ(resets[k].handler, s.address_of("Reset_Handler"));
        EXPECT_LT(resets[k].cycle, mains[k + 1]);
    }
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(s.read_u32(0x20004000), 3u);     // RAM the start-up leaves alone kept its count
    EXPECT_EQ(s.read_u32(results + 4), 0u);    // initialised data: the start-up ran again
    EXPECT_EQ(s.chip().peek(0x4002101C), 0u);  // RCC_APB1ENR back to its reset value
    EXPECT_EQ(s.chip().device<chip::Scb>().prigroup(),
              3u);  // set again by the reset handler, not 5
    EXPECT_EQ(s.pc(), s.address_of("stay"));
    EXPECT_FALSE(s.in_handler());
    const sim::Summary sum = s.summary();
    bool listed = false;
    for (const auto& e : sum.exceptions) listed |= e.number == 1 && e.count == 2;
    EXPECT_TRUE(listed);
}

TEST(Dwt, cyccnt_around_a_loop_equals_the_cycles_the_simulator_counts) {
    sim::Simulator s(simtest::test_image("dwt_loop"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), 1000);
    ASSERT_EQ(s.run_until_pc("first_read", 100'000), sim::Stop::Reached);
    const std::uint64_t c0 = s.cycles();
    ASSERT_EQ(s.run_until_pc("second_read", 100'000), sim::Stop::Reached);
    const std::uint64_t c1 = s.cycles();
    ASSERT_EQ(s.run_for(100), sim::Stop::Reached);
    // each read at the cycle its instruction starts
    EXPECT_EQ(s.read_u32(s.address_of("results") + 4), c1 - c0);
    EXPECT_EQ(c1 - c0, 2 + 1000 * (1 + 1 + sim::cycle_model::kRefill) - sim::cycle_model::kRefill);
}

}  // namespace
