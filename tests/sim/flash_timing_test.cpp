// Flash wait states: a fetch that does not follow on (a taken branch), a literal load and, with
// the prefetch buffer off, each 8-byte line wait FLASH_ACR's latency; a clock tree that runs the
// flash faster than the part allows is warned of (tests/images/flash_ws.S).

#include <gtest/gtest.h>

#include <sstream>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

constexpr unsigned P = sim::cycle_model::kRefill;

struct WsCase {
    unsigned n;
    unsigned ws;
    bool prefetch;
};

struct Costs {
    std::uint64_t loop, literal, straight;
};

Costs measure(sim::Simulator& s, unsigned n) {
    EXPECT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), n);
    EXPECT_EQ(s.run_until_pc("loop", 1'000'000), sim::Stop::Reached);
    const std::uint64_t c0 = s.cycles();
    EXPECT_EQ(s.run_until_pc("literal", 100'000), sim::Stop::Reached);
    const std::uint64_t c1 = s.cycles();
    EXPECT_EQ(s.run_until_pc("straight", 100'000), sim::Stop::Reached);
    const std::uint64_t c2 = s.cycles();
    EXPECT_EQ(s.run_until_pc("done", 100'000), sim::Stop::Reached);
    return {c1 - c0, c2 - c1, s.cycles() - c2};
}

class FlashWaitStates : public ::testing::TestWithParam<WsCase> {};

TEST_P(FlashWaitStates, non_sequential_fetches_and_flash_reads_wait_the_latency) {
    const WsCase& c = GetParam();
    sim::Simulator s(simtest::test_image("flash_ws"));
    const Costs k = measure(s, c.n);
    // 100 SUBS + BNE: each taken branch pays its refill and the wait states of the fetch at its
    // target, the last one (not taken) neither. Without the prefetch buffer the loop's line
    // waits them instead, at each turn, the first one too: the loop starts a line.
    EXPECT_EQ(k.loop, 100 * (1 + 1 + P + c.ws) - P - (c.prefetch ? c.ws : 0));
    EXPECT_EQ(k.literal, 2 + c.ws);                          // LDR of a literal in flash
    EXPECT_EQ(k.straight, 8 + (c.prefetch ? 0 : 2 * c.ws));  // two lines of NOPs
    EXPECT_TRUE(s.summary().warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Acr, FlashWaitStates,
                         ::testing::Values(WsCase{1, 0, true}, WsCase{2, 2, true},
                                           WsCase{3, 2, false}));

TEST(FlashWaitStates, a_taken_branch_loop_costs_more_at_2_wait_states_than_at_0) {
    sim::Simulator zero(simtest::test_image("flash_ws")), two(simtest::test_image("flash_ws"));
    EXPECT_GT(measure(two, 2).loop, measure(zero, 1).loop);
}

TEST(FlashWaitStates, 72_mhz_with_0_wait_states_is_warned_of_in_summary_and_json) {
    sim::Simulator s(simtest::test_image("flash_ws"));
    measure(s, 4);
    const sim::Summary sum = s.summary();
    ASSERT_EQ(sum.warnings.size(), 1u);
    EXPECT_NE(sum.warnings[0].find("72 MHz with 0 wait states"), std::string::npos)
        << sum.warnings[0];
    EXPECT_NE(sum.warnings[0].find("needs 2 above 48 MHz"), std::string::npos);
    EXPECT_NE(sim::format_summary(sum).find("warning  flash: HCLK 72 MHz"), std::string::npos)
        << sim::format_summary(sum);
    std::ostringstream json;
    s.write_json(json);
    EXPECT_NE(json.str().find("\"warnings\": [\n    \"flash: HCLK 72 MHz"), std::string::npos)
        << json.str();
}

}  // namespace
