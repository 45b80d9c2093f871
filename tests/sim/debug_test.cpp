// The simulator under a debugger, in-process: fault stops at the handler, a watchpoint on a
// peripheral register that stops before the store and lets the step make it, side-effect-free
// peeks, the time limit, and a reset that keeps the breakpoints.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

using Kind = sim::DebugStop::Kind;

constexpr double kLimitNs = 1e9;
constexpr std::uint64_t kSlice = 100000;
constexpr std::uint32_t kTim4Sr = 0x40000810;

// debug_run slice after slice until something stops it (at most `slices`).
std::optional<sim::DebugStop> run_to_stop(sim::Simulator& s, double limit_ns = kLimitNs,
                                          int slices = 1000) {
    for (int i = 0; i < slices; ++i) {
        if (auto stop = s.debug_run(kSlice, i == 0, limit_ns)) return stop;
    }
    return std::nullopt;
}

std::uint16_t peek16(sim::Simulator& s, std::uint32_t addr) {
    std::array<std::uint8_t, 2> b{};
    EXPECT_TRUE(s.peek(addr, b));
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

struct FaultStop {
    const char* image;
    unsigned exception;
    const char* handler;
    const char* named;  // in the message
};

class DebugFault : public ::testing::TestWithParam<FaultStop> {};

TEST_P(DebugFault, a_fault_stops_the_run_at_its_handler_named_then_the_handler_spins) {
    const FaultStop& c = GetParam();
    sim::Simulator s(simtest::test_image(c.image));
    const auto stop = run_to_stop(s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Kind::Fault);
    EXPECT_EQ(stop->exception, c.exception);
    EXPECT_EQ(s.pc(), s.address_of(c.handler));
    EXPECT_NE(stop->message.find(c.named), std::string::npos) << stop->message;
    const auto next = run_to_stop(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, Kind::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::HandlerSpin);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DebugFault,
    ::testing::Values(FaultStop{"fault_undef", 6, "UsageFault_Handler", "UsageFault"},
                      FaultStop{"fault_bus", 5, "BusFault_Handler", "BusFault"},
                      FaultStop{"fault_bus_disabled", 3, "HardFault_Handler", "escalated"}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(DebugTintelle, a_watchpoint_on_tim4_sr_stops_before_the_store_and_the_step_makes_it) {
    sim::Simulator s(simtest::firmware_image("Tintelle"), sim::Options{.keep_log = false});
    ASSERT_EQ(s.run_until_pc("TIM4_IRQHandler", 10'000'000), sim::Stop::Reached);
    // UIF is set; peeks leave everything as it is, time included.
    const std::uint64_t cycles = s.cycles();
    const std::uint16_t sr = peek16(s, kTim4Sr);
    EXPECT_EQ(sr & 1, 1);
    EXPECT_EQ(peek16(s, kTim4Sr), sr);
    EXPECT_EQ(s.cycles(), cycles);

    s.add_watchpoint(kTim4Sr, 2, sim::WatchKind::Write);
    const auto stop = run_to_stop(s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Kind::Watchpoint);
    EXPECT_EQ(stop->addr, kTim4Sr);
    EXPECT_TRUE(stop->write);
    EXPECT_EQ(stop->watch, sim::WatchKind::Write);
    EXPECT_EQ(peek16(s, kTim4Sr) & 1, 1) << "the store has not been made";
    const std::uint32_t at = s.pc();

    // The step makes it, past the watchpoint, which stays.
    EXPECT_EQ(s.debug_step(kLimitNs).kind, Kind::Step);
    EXPECT_EQ(peek16(s, kTim4Sr) & 1, 0);
    EXPECT_NE(s.pc(), at);
    const auto again = run_to_stop(s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::Watchpoint);
    EXPECT_EQ(s.pc(), at) << "the next interrupt's store";
    s.remove_watchpoint(kTim4Sr, 2, sim::WatchKind::Write);
}

TEST(DebugTintelle, runs_stop_at_breakpoints_and_the_time_limit_and_reset_keeps_the_breakpoints) {
    sim::Simulator s(simtest::firmware_image("Tintelle"), sim::Options{.keep_log = false});
    const std::uint32_t main = s.address_of("main");
    const std::uint32_t reset_pc = s.pc();
    ASSERT_TRUE(s.set_stop_breakpoint(main, true));
    EXPECT_FALSE(s.set_stop_breakpoint(0x30000000, true));
    auto stop = run_to_stop(s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Kind::Breakpoint);
    EXPECT_EQ(s.pc(), main);
    // Resumed at the breakpoint, the run goes on: to the time limit, not past it.
    const double limit = s.time_ns(s.cycles()) + 200'000;  // 200 us on
    stop = run_to_stop(s, limit);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Kind::TimeLimit);
    EXPECT_GE(s.cycles(), s.cycle_at(limit));
    EXPECT_LT(s.cycles(), s.cycle_at(limit) + 16);
    EXPECT_EQ(s.debug_run(kSlice, true, limit)->kind, Kind::TimeLimit);

    s.reset();
    EXPECT_EQ(s.pc(), reset_pc);
    EXPECT_EQ(s.cycles(), 0U);
    EXPECT_EQ(s.instructions(), 0U);
    stop = run_to_stop(s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Kind::Breakpoint);
    EXPECT_EQ(s.pc(), main);
}

}  // namespace
