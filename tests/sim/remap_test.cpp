// AFIO_MAPR's remaps in the simulator, on test images: TIM3 CH1's PWM output moved from PA6 to
// PB4 (partial remap, PB4 released by SWJ_CFG) and PC6 (full remap) at the cycle of each write,
// and USART1's TX frame on PB6 under USART1_REMAP.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

using chip::Level;
using chip::Pin;
using chip::Port;

// The edges of pin p recorded so far, from cycle `from` on.
std::vector<chip::PinEdge> edges_of(const sim::Simulator& s, Pin p, std::uint64_t from = 0) {
    std::vector<chip::PinEdge> out;
    for (const chip::PinEdge& e : s.chip().edges()) {
        if (e.pin == p && e.cycle >= from) out.push_back(e);
    }
    return out;
}

// The rising edges of pin p from cycle `from` on.
unsigned rising(const sim::Simulator& s, Pin p, std::uint64_t from = 0) {
    unsigned n = 0;
    for (const chip::PinEdge& e : edges_of(s, p, from)) n += e.level == Level::High;
    return n;
}

// The edges are PWM with a period of 100 cycles, 25 high: rising edges 100 apart, each falling
// edge 25 after its rising one (the first period, from the enable, aside). At least `periods`.
void expect_pwm(const std::vector<chip::PinEdge>& e, unsigned periods, const char* what) {
    std::vector<std::uint64_t> rise, fall;
    for (const chip::PinEdge& x : e) (x.level == Level::High ? rise : fall).push_back(x.cycle);
    ASSERT_GE(rise.size(), periods) << what;
    for (std::size_t i = 2; i < rise.size(); ++i) EXPECT_EQ(rise[i] - rise[i - 1], 100u) << what;
    for (std::size_t i = 1; i + 1 < rise.size(); ++i) {
        bool found = false;
        for (const std::uint64_t f : fall) found |= f == rise[i] + 25;
        EXPECT_TRUE(found) << what << " rising at " << rise[i];
    }
}

}  // namespace

TEST(SimRemap, tim3_ch1_moves_from_pa6_to_pb4_and_pc6_at_each_mapr_write) {
    sim::Simulator s(simtest::test_image("remap_tim3"));
    const Pin pa6{Port::A, 6}, pb4{Port::B, 4}, pc6{Port::C, 6};
    ASSERT_EQ(s.run_until_pc("unmapped", 100'000), sim::Stop::Reached);
    const std::uint64_t t1 = s.cycles();
    expect_pwm(edges_of(s, pa6), 5, "PA6 without remap");
    EXPECT_EQ(rising(s, pb4), 0u);  // AF output without a signal: low
    EXPECT_EQ(rising(s, pc6), 0u);  // AF output without a signal: low

    ASSERT_EQ(s.run_until_pc("partial", 100'000), sim::Stop::Reached);
    const std::uint64_t t2 = s.cycles();
    // the write comes a few cycles after t1: PA6 at most falls there, then stays low
    const std::vector<chip::PinEdge> after = edges_of(s, pa6, t1);
    ASSERT_LE(after.size(), 1u);
    if (!after.empty()) {
        EXPECT_EQ(after[0].level, Level::Low);
    }
    EXPECT_LT(after.empty() ? t1 : after[0].cycle, t1 + 20);
    expect_pwm(edges_of(s, pb4, t1 + 20), 5, "PB4 under partial remap");
    EXPECT_LT(edges_of(s, pb4).front().cycle, t1 + 120);  // from the write on
    EXPECT_EQ(rising(s, pc6), 0u);
    EXPECT_EQ(s.chip().pin(pa6), Level::Low);

    ASSERT_EQ(s.run_until_pc("full", 100'000), sim::Stop::Reached);
    EXPECT_LE(edges_of(s, pb4, t2).size(), 1u);
    EXPECT_TRUE(edges_of(s, pa6, t2).empty());
    expect_pwm(edges_of(s, pc6, t2 + 20), 5, "PC6 under full remap");
    EXPECT_EQ(s.chip().pin(pb4), Level::Low);
    // MAPR reads TIM3_REMAP back; SWJ_CFG is write-only
    s.run_for(100);
    std::uint8_t b[4] = {};
    ASSERT_TRUE(s.peek(s.address_of("results"), b));
    EXPECT_EQ(b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24), 3u << 10);
    for (const auto& r : s.chip().reports()) ADD_FAILURE() << r.text;
}

TEST(SimRemap, usart1_tx_goes_out_on_pb6_under_usart1_remap) {
    sim::Simulator s(simtest::test_image("remap_usart"));
    ASSERT_EQ(s.run_until_pc("idle", 200'000), sim::Stop::Reached);
    EXPECT_TRUE(edges_of(s, {Port::A, 9}).empty());
    const std::vector<chip::PinEdge> e = edges_of(s, {Port::B, 6});
    // low when PB6 becomes an AF output (TIM4 CH1's low output shares the pin), high when TE
    // sets, then 0x55 at 833 cycles a bit: start 0, bits 1010 1010 (LSB first), stop 1: ten
    // edges 833 apart
    ASSERT_EQ(e.size(), 12u);
    EXPECT_EQ(e[0].level, Level::Low);
    EXPECT_EQ(e[1].level, Level::High);
    for (std::size_t i = 2; i < e.size(); ++i) {
        EXPECT_EQ(e[i].level, i % 2 == 0 ? Level::Low : Level::High) << i;
        if (i > 2) {
            EXPECT_EQ(e[i].cycle - e[i - 1].cycle, 833u) << i;
        }
    }
    EXPECT_EQ(s.chip().pin({Port::B, 6}), Level::High);
    EXPECT_TRUE(s.chip().reports().empty());
}
