// Interrupts enter at the next instruction boundary while code runs: an update inside a long
// straight-line block, and a store that makes a pending interrupt takeable.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "timer.h"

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
        const std::uint64_t u = s.chip().device<chip::Timer>(2).next_update();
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

namespace {

// A handler entered in the middle of a long block: its accesses carry the cycles of its own
// instructions, and a BusFault in it stacks its own faulting instruction, taken once.
TEST(HandlerAccesses, are_stamped_at_their_own_instructions_and_a_bus_fault_there_stacks_its_pc) {
    sim::Simulator s(simtest::test_image("handler_access"));
    std::uint64_t entry = 0, read = 0, store = 0;
    s.add_breakpoint(s.address_of("TIM2_IRQHandler"),
                     [&](std::uint32_t, std::uint64_t c) { entry = c; });
    s.add_breakpoint(s.address_of("h_read"), [&](std::uint32_t, std::uint64_t c) { read = c; });
    s.add_breakpoint(s.address_of("h_store"), [&](std::uint32_t, std::uint64_t c) { store = c; });
    std::vector<unsigned> taken;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) taken.push_back(e.number);
    });
    ASSERT_EQ(s.run_until_pc("block", 100'000), sim::Stop::Reached);
    s.chip().clear_log();
    ASSERT_EQ(s.run_for(10'000), sim::Stop::Ended);
    EXPECT_EQ(s.end().where, "BusFault_Handler");
    EXPECT_EQ(taken, (std::vector<unsigned>{16 + 28, 5}));  // the BusFault once
    // 8 ADDS and the MOV of TIM2's base; then LDRH and MOVW
    EXPECT_EQ(read, entry + 8 + 1);
    EXPECT_EQ(store, read + 2 + 1);
    std::vector<chip::Access> sr;
    for (const auto& a : s.chip().log()) {
        if (a.addr == 0x40000010) sr.push_back(a);
    }
    ASSERT_EQ(sr.size(), 2u);
    EXPECT_EQ(sr[0].cycle, read);
    EXPECT_EQ(sr[1].cycle, store);
    const std::uint32_t sp = s.reg(sim::Reg::SP);
    EXPECT_EQ(s.read_u32(sp + 24), s.address_of("h_bad_load"));
    EXPECT_EQ(s.read_u32(sp + 28) & 0x1FF, 16u + 28);   // it was TIM2's handler that faulted
    EXPECT_EQ(s.chip().peek(0xE000ED38), 0x30000000u);  // BFAR
}

}  // namespace
