// Time: cycles per block, branch settling, access stamps, interrupt latency from idle.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "timer.h"

namespace {

constexpr unsigned P = sim::cycle_model::kRefill;

class BusyLoop : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BusyLoop, each_taken_branch_pays_its_refill_and_the_last_one_does_not) {
    const std::uint32_t n = GetParam();
    sim::Simulator s(simtest::test_image("busy_loop"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), n);
    ASSERT_EQ(s.run_until_pc("busy_loop", 100'000), sim::Stop::Reached);
    const std::uint64_t c0 = s.cycles(), i0 = s.instructions();
    ASSERT_EQ(s.run_until_pc("busy_done", 10'000'000), sim::Stop::Reached);
    // SUBS 1, BNE 1 + P taken, 1 not taken
    EXPECT_EQ(s.cycles() - c0, n * (1 + 1 + P) - P);
    EXPECT_EQ(s.instructions() - i0, 2u * n);
}

INSTANTIATE_TEST_SUITE_P(Counts, BusyLoop, ::testing::Values(1u, 2u, 1000u));

TEST(RunUntilPc, says_limit_when_the_address_is_not_reached_in_time) {
    sim::Simulator s(simtest::test_image("busy_loop"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), 1'000'000);  // 4 M cycles of loop
    const std::uint64_t limit = s.cycles() + 10'000;
    EXPECT_EQ(s.run_until_pc("busy_done", limit), sim::Stop::Limit);
    EXPECT_GE(s.cycles(), limit);
    EXPECT_NE(s.pc(), s.address_of("busy_done"));
    EXPECT_EQ(s.run_until_pc("busy_done", limit + 5'000'000), sim::Stop::Reached);
    EXPECT_EQ(s.pc(), s.address_of("busy_done"));
}

TEST(Stamps, an_access_carries_the_cycle_its_instruction_starts) {
    sim::Simulator s(simtest::test_image("idle_branch"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint64_t main = s.cycles();
    s.chip().clear_log();
    ASSERT_EQ(s.run_until_pc("idle", 100'000), sim::Stop::Reached);
    const auto& log = s.chip().log();
    ASSERT_GE(log.size(), 2u);
    // LDR r7 (2), LDR r0 (2), then the LDR of RCC_APB1ENR; ORR.W (1) after it, then the STR
    EXPECT_EQ(log[0].addr, 0x4002101Cu);
    EXPECT_EQ(log[0].dir, chip::Dir::Read);
    EXPECT_EQ(log[0].cycle, main + 4);
    EXPECT_EQ(log[1].dir, chip::Dir::Write);
    EXPECT_EQ(log[1].cycle, main + 4 + 2 + 1);
}

class IdleLatency : public ::testing::TestWithParam<const char*> {};

TEST_P(IdleLatency, handler_starts_12_cycles_after_each_update_while_the_core_idles) {
    sim::Simulator s(simtest::test_image(GetParam()));
    ASSERT_EQ(s.run_until_pc("idle", 100'000), sim::Stop::Reached);
    const std::uint64_t first = s.chip().device<chip::Timer>(2).next_update();
    ASSERT_NE(first, UINT64_MAX);
    std::vector<std::uint64_t> entries, taken;
    s.add_breakpoint(s.address_of("TIM2_IRQHandler"),
                     [&](std::uint32_t, std::uint64_t c) { entries.push_back(c); });
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) taken.push_back(e.taken_at);
    });
    ASSERT_EQ(s.run_until(first + 8 * 1000), sim::Stop::Reached);
    ASSERT_EQ(entries.size(), 8u);
    for (unsigned k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(taken[k], first + 1000 * k) << "update " << k;
        EXPECT_EQ(entries[k], first + 1000 * k + sim::cycle_model::kEntry) << "update " << k;
    }
    EXPECT_EQ(s.read_u32(s.address_of("results") + 4), 8u);
    EXPECT_GT(s.summary().idle_cycles, 7 * 900u);  // the waits were skipped, not stepped
}

INSTANTIATE_TEST_SUITE_P(Images, IdleLatency, ::testing::Values("idle_branch", "idle_wfi"));

TEST(Callbacks, an_exception_thrown_in_a_callback_reaches_the_caller_and_ends_the_run) {
    sim::Simulator s(simtest::test_image("idle_branch"));
    s.add_breakpoint(s.address_of("TIM2_IRQHandler"),
                     [](std::uint32_t, std::uint64_t) { throw std::runtime_error("seen"); });
    EXPECT_THROW(s.run_for(100'000), std::runtime_error);
    EXPECT_EQ(s.end().reason, sim::EndReason::Error);
    EXPECT_EQ(s.run_for(100'000), sim::Stop::Ended);
}

}  // namespace
