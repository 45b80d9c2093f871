// Interrupt latency where an interrupt arrives inside something that takes several cycles: a
// divide (abandoned, the entry starts at the arrival, the divide runs again after the return)
// and another exception's entry (late arrival: the higher one takes the vector fetch and the
// displaced one is tail-chained after it). Cycle figures at 8 MHz, no flash wait states.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "timer.h"

namespace {

constexpr unsigned kEntry = sim::cycle_model::kEntry;          // 12
constexpr unsigned kTailChain = sim::cycle_model::kTailChain;  // 6
constexpr unsigned kTim2 = 16 + 28, kTim3 = 16 + 29;

// The loop from its start: LDR (2), MOVS (1), UDIV at offset 3 (7 cycles, to 10), LDR, CMP,
// BNE, LDR (5), SDIV at offset 16 (to 23), LDR, CMP, BNE, B (6): 30 cycles; in irq_in_div_it an
// IT EQ (1) before it puts SDIVEQ at 17, inside the block (31 cycles). An update j cycles into a
// divide (1 <= j <= 6) abandons it: the entry starts at the update itself and the handler at the
// update + 12, where the divide completing first put it at the update + 12 + (7 - j), 13 to 18
// cycles after it. The stacked return address is the divide's own (with its own IT state), and
// the divide runs again, whole, after the return.
struct DivideImage {
    const char* image;
    unsigned loop_cycles, sdiv_offset;
    std::uint32_t sdiv_it_bits;  // the xPSR's IT bits stacked: SDIVEQ's ITSTATE 0x08 in 15:10
};
class InterruptDuringDivide : public testing::TestWithParam<DivideImage> {};

TEST_P(InterruptDuringDivide, abandons_it_at_the_arrival_and_runs_it_again_after_the_return) {
    const DivideImage& p = GetParam();
    struct Divide {
        unsigned offset;
        const char* name;
        std::uint32_t it_bits;
        std::set<std::uint64_t> cycles_in;
    } divides[2] = {{3, "udiv_insn", 0, {}}, {p.sdiv_offset, "sdiv_insn", p.sdiv_it_bits, {}}};
    for (std::uint32_t skew = 0; skew < p.loop_cycles;
         ++skew) {  // the first update at each loop offset
        sim::Simulator s(simtest::test_image(p.image));
        const std::uint32_t loop = s.address_of("div_loop");
        const std::uint32_t results = s.address_of("results");
        ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
        s.write_u32(results + 0xA4, skew);  // results word 41: TIM2's counter at its start
        ASSERT_EQ(s.run_until_pc(loop, 100'000), sim::Stop::Reached);
        std::uint64_t start = s.cycles();
        s.add_breakpoint(loop, [&](std::uint32_t, std::uint64_t c) { start = c; });
        std::vector<sim::ExceptionEvent> entries;
        s.on_exception([&](const sim::ExceptionEvent& e) {
            if (e.kind == sim::ExceptionEvent::Entry) entries.push_back(e);
        });
        const std::uint64_t u = s.chip().device<chip::Timer>(2).next_update();
        ASSERT_EQ(s.run_until_pc("TIM2_IRQHandler", u + 1000), sim::Stop::Reached);
        const std::uint64_t loop_start = start;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].cycle, entries[0].taken_at + kEntry);
        // Two loops on: each divide ran once on its own operands, 1000000 / 7 and -1000000 / 7
        // (one that completed and ran again would have divided its quotient).
        ASSERT_EQ(s.run_until_pc(loop, s.cycles() + 1000), sim::Stop::Reached);
        ASSERT_EQ(s.run_until_pc(loop, s.cycles() + 1000), sim::Stop::Reached);
        EXPECT_EQ(s.read_u32(results), 0u) << "skew " << skew << ": a quotient was wrong";
        EXPECT_EQ(s.reg(sim::Reg::R4), 142857u);
        EXPECT_EQ(s.reg(sim::Reg::R6), static_cast<std::uint32_t>(-142857));
        const std::uint32_t ret = s.read_u32(results + 8);
        for (Divide& d : divides) {
            if (u > loop_start + d.offset && u < loop_start + d.offset + 7) {
                d.cycles_in.insert(u - loop_start - d.offset);
                EXPECT_EQ(entries[0].taken_at, u) << d.name << ", skew " << skew;
                EXPECT_EQ(entries[0].cycle, u + 12) << d.name << ", skew " << skew;
                EXPECT_EQ(ret, s.address_of(d.name)) << d.name << ", skew " << skew;
                EXPECT_EQ(s.read_u32(results + 12) & 0x0600FC00U, d.it_bits) << d.name;
            }
        }
    }
    const std::set<std::uint64_t> every{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(divides[0].cycles_in, every) << "UDIV: an update at each of its inner cycles";
    EXPECT_EQ(divides[1].cycles_in, every) << "SDIV: an update at each of its inner cycles";
}

INSTANTIATE_TEST_SUITE_P(Images, InterruptDuringDivide,
                         testing::Values(DivideImage{"irq_in_div", 30, 16, 0},
                                         DivideImage{"irq_in_div_it", 31, 17, 0x08U >> 2 << 10}),
                         [](const auto& info) { return std::string(info.param.image); });

struct LateRun {
    std::int64_t k;  // TIM3's update, in cycles after TIM2's
    std::uint64_t u2;
    std::vector<sim::ExceptionEvent> events;
    std::uint32_t log[4];  // line, SP of the first two handlers that ran
};

LateRun run_late(std::uint32_t skew) {
    sim::Simulator s(simtest::test_image("late_arrival"));
    LateRun r{};
    EXPECT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results") + 0x40, skew);  // results word 16
    EXPECT_EQ(s.run_until_pc("wait", 100'000), sim::Stop::Reached);
    r.u2 = s.chip().device<chip::Timer>(2).next_update();
    r.k = static_cast<std::int64_t>(s.chip().device<chip::Timer>(3).next_update() - r.u2);
    s.on_exception([&](const sim::ExceptionEvent& e) { r.events.push_back(e); });
    s.run_until(r.u2 + 200);
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(s.read_u32(results + 4), 2u) << "skew " << skew;
    for (unsigned i = 0; i < 4; ++i) r.log[i] = s.read_u32(results + 8 + 4 * i);
    return r;
}

// TIM2 (priority 0x80) is taken at its update u2, from thread mode; TIM3 (0x40) updates k cycles
// later (TIM3's counter starts 1 ahead, TIM2's `skew` ahead). k = 1..11 lands in TIM2's entry,
// before its handler's first instruction (at u2 + 12): TIM3 takes the vector fetch, its handler
// starts at u2 + 12 on the one frame TIM2's entry pushed, and TIM2, still pending, is tail-chained
// after TIM3's return (its handler 6 cycles after it). Before late arrival was modelled, TIM2's
// handler started at u2 + 12 and TIM3 pre-empted it there: a second frame 32 bytes lower, TIM3's
// handler at u2 + 24, TIM2's unstacked to after TIM3's return (10 cycles). At k = 12 that is still
// what happens: TIM3 meets the first instruction of TIM2's handler and pre-empts it.
TEST(LateArrival, a_higher_interrupt_pended_during_the_entry_takes_it_the_other_is_tail_chained) {
    std::set<std::int64_t> late;
    bool preempted = false;
    for (std::uint32_t skew = 0; skew <= 14; ++skew) {
        const LateRun r = run_late(skew);
        ASSERT_GE(r.events.size(), 4u) << "skew " << skew;
        const auto& e = r.events;
        EXPECT_EQ(r.log[0], 29u) << "k " << r.k << ": TIM3's handler runs first";
        EXPECT_EQ(r.log[2], 28u) << "k " << r.k;
        if (r.k >= 1 && r.k <= 11) {
            late.insert(r.k);
            EXPECT_EQ(e[0].kind, sim::ExceptionEvent::Entry);
            EXPECT_EQ(e[0].number, kTim3) << "k " << r.k;
            EXPECT_EQ(e[0].taken_at, r.u2) << "k " << r.k;
            EXPECT_EQ(e[0].cycle, r.u2 + kEntry) << "k " << r.k;
            EXPECT_FALSE(e[0].tail_chained);
            EXPECT_EQ(e[1].kind, sim::ExceptionEvent::Return);
            EXPECT_EQ(e[1].number, kTim3);
            EXPECT_TRUE(e[1].tail_chained) << "k " << r.k << ": TIM3's return chains to TIM2";
            EXPECT_EQ(e[2].kind, sim::ExceptionEvent::Entry);
            EXPECT_EQ(e[2].number, kTim2);
            EXPECT_TRUE(e[2].tail_chained);
            EXPECT_EQ(e[2].cycle, e[1].cycle + kTailChain) << "k " << r.k;
            EXPECT_EQ(r.log[1], r.log[3]) << "k " << r.k << ": one frame, no second stacking";
        } else if (r.k == 12) {
            preempted = true;
            EXPECT_EQ(e[0].number, kTim2);
            EXPECT_EQ(e[0].cycle, r.u2 + kEntry);
            EXPECT_EQ(e[1].kind, sim::ExceptionEvent::Entry);
            EXPECT_EQ(e[1].number, kTim3);
            EXPECT_EQ(e[1].taken_at, r.u2 + kEntry);
            EXPECT_EQ(e[1].cycle, r.u2 + 2 * kEntry);
            EXPECT_EQ(r.log[1] + 32, r.log[3]) << "TIM3's frame below TIM2's";
        }
    }
    EXPECT_EQ(late, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(preempted) << "no run put TIM3's update at TIM2's handler's first instruction";
}

}  // namespace
