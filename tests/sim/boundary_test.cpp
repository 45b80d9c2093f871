// Interrupts enter at the next instruction boundary while code runs: an update inside a long
// straight-line block, and a store that makes a pending interrupt takeable.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

constexpr unsigned kEntry = sim::cycle_model::kEntry;

struct Entry {
    std::uint64_t taken, first_insn;
};

TEST(MidBlockUpdate, handler_enters_before_the_first_instruction_at_or_after_each_update) {
    sim::Simulator s(simtest::test_image("alu_block"));
    const std::uint32_t loop = s.address_of("alu_loop");
    ASSERT_EQ(s.run_until_pc(loop, 100'000), sim::Stop::Reached);
    std::vector<std::uint64_t> starts, updates, taken, entries;
    s.add_breakpoint(loop, [&](std::uint32_t, std::uint64_t c) { starts.push_back(c); });
    s.add_breakpoint(s.address_of("TIM2_IRQHandler"),
                     [&](std::uint32_t, std::uint64_t c) { entries.push_back(c); });
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) taken.push_back(e.taken_at);
    });
    starts.push_back(s.cycles());
    constexpr unsigned kUpdates = 8;
    for (unsigned k = 0; k < kUpdates; ++k) {
        const std::uint64_t u = s.chip().timer_next_update(2);
        ASSERT_NE(u, UINT64_MAX);
        updates.push_back(u);
        ASSERT_EQ(s.run_until_pc("TIM2_IRQHandler", u + 1000), sim::Stop::Reached);
    }
    ASSERT_EQ(s.run_until(s.cycles() + 100), sim::Stop::Reached);  // the last handler's records
    ASSERT_EQ(entries.size(), kUpdates);
    const std::uint32_t results = s.address_of("results");
    ASSERT_EQ(s.read_u32(results + 4), kUpdates);
    unsigned inside = 0;
    for (unsigned k = 0; k < kUpdates; ++k) {
        const std::uint64_t u = updates[k];
        // The last start of the loop's block at or before the update; there the MOVS starts,
        // then one ADDS at every cycle (offset 1..200), then the B (offset 201, 3 cycles).
        std::uint64_t s0 = 0;
        for (std::uint64_t c : starts) {
            if (c <= u) s0 = c;
        }
        const std::uint64_t off = u - s0;
        const std::uint32_t ret = s.read_u32(results + 8 + 8 * k);
        const std::uint32_t r4 = s.read_u32(results + 12 + 8 * k);
        if (off == 0 || off > 201) {
            continue;  // at the block's own boundary: the idle and block tests cover it
        }
        ++inside;
        EXPECT_EQ(taken[k], u) << "update " << k;
        EXPECT_EQ(entries[k], u + kEntry) << "update " << k;
        EXPECT_EQ(ret, loop + 2 * off) << "update " << k;
        EXPECT_EQ(r4, off - 1) << "update " << k << ": the ADDS after the boundary did not run";
    }
    EXPECT_GE(inside, kUpdates - 2);  // the updates do fall inside the block
}

TEST(EnableStore, pending_line_enters_right_after_the_store_to_iser_that_enables_it) {
    sim::Simulator s(simtest::test_image("enable_pending"));
    ASSERT_EQ(s.run_until_pc("enable", 100'000), sim::Stop::Reached);
    const std::uint64_t store = s.cycles();
    std::vector<Entry> entries;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) entries.push_back({e.taken_at, e.cycle});
    });
    ASSERT_EQ(s.run_until_pc("TIM2_IRQHandler", store + 1000), sim::Stop::Reached);
    ASSERT_EQ(entries.size(), 1u);
    // STR: 2 cycles, then the entry
    EXPECT_EQ(entries[0].taken, store + 2);
    EXPECT_EQ(entries[0].first_insn, store + 2 + kEntry);
    EXPECT_EQ(s.cycles(), store + 2 + kEntry);
    ASSERT_EQ(s.run_until(s.cycles() + 200), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(s.read_u32(results + 4), 1u);
    EXPECT_EQ(s.read_u32(results + 8), s.address_of("after_enable"));
    EXPECT_EQ(s.read_u32(results + 12), 0u) << "no ADDS after the store ran before the handler";
    EXPECT_EQ(s.read_u32(results + 16), 3u);
    EXPECT_EQ(s.reg(sim::Reg::R4), 20u);  // and all of them after its return
}

}  // namespace
