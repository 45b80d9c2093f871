// Interrupts enter at the true instruction boundary inside an IT block and during an LDM, with
// the return address and the IT or ICI state stacked as the Cortex-M3 stacks them, and the code
// goes on correctly after the return; code written to RAM runs as written.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "timer.h"

namespace {

constexpr unsigned kEntry = sim::cycle_model::kEntry;
constexpr std::uint32_t kXpsrT = 1U << 24;

// The xPSR bits of an ITSTATE value: IT[1:0] in 26:25, IT[7:2] in 15:10.
constexpr std::uint32_t it_bits(std::uint32_t it) {
    return ((it & 3) << 25) | ((it >> 2) << 10);
}

struct Recorded {
    std::vector<std::uint64_t> updates, taken, loop_starts;
};

// Runs an image whose TIM2 interrupt records stacked return addresses and xPSRs, through n
// updates: each update's cycle, each entry's cycle, each start of the loop at `loop`.
Recorded run_updates(sim::Simulator& s, const char* loop, unsigned n) {
    Recorded r;
    const std::uint32_t at = s.address_of(loop);
    EXPECT_EQ(s.run_until_pc(at, 100'000), sim::Stop::Reached);
    s.add_breakpoint(at, [&](std::uint32_t, std::uint64_t c) { r.loop_starts.push_back(c); });
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) r.taken.push_back(e.taken_at);
    });
    r.loop_starts.push_back(s.cycles());
    for (unsigned k = 0; k < n; ++k) {
        const std::uint64_t u = s.chip().device<chip::Timer>(2).next_update();
        r.updates.push_back(u);
        EXPECT_EQ(s.run_until_pc("TIM2_IRQHandler", u + 1000), sim::Stop::Reached);
    }
    EXPECT_EQ(s.run_until_pc(at, s.cycles() + 1000), sim::Stop::Reached);
    return r;
}

// The last loop start at or before cycle c.
std::uint64_t start_before(const Recorded& r, std::uint64_t c) {
    std::uint64_t s0 = 0;
    for (const std::uint64_t x : r.loop_starts) {
        if (x <= c) s0 = x;
    }
    return s0;
}

TEST(InterruptInItBlock, enters_before_the_next_instruction_with_its_it_state_stacked) {
    sim::Simulator s(simtest::test_image("irq_in_it"));
    constexpr unsigned kUpdates = 16;
    const Recorded r = run_updates(s, "it_loop", kUpdates);
    ASSERT_EQ(r.taken.size(), kUpdates);
    const std::uint32_t loop = s.address_of("it_loop");
    const std::uint32_t results = s.address_of("results");
    ASSERT_EQ(s.read_u32(results + 4), kUpdates);
    // The loop: MOVS (offset 0), CMP (1), ITETE EQ (2), the block (3 to 6: ADDEQ, ADDNE, ADDEQ,
    // ADDNE), B.W (7, 3 cycles). An update at offset d starts the entry at the boundary before
    // the instruction at d; one during the B.W, when the loop starts again.
    struct Where {
        std::uint32_t ret;
        std::uint32_t itstate;  // ITETE EQ is 0x0B; each instruction of the block shifts it on
    };
    const Where kAt[8] = {{loop, 0},        {loop + 2, 0},     {loop + 4, 0},     {loop + 6, 0x0B},
                          {loop + 8, 0x16}, {loop + 10, 0x0C}, {loop + 12, 0x18}, {loop + 14, 0}};
    unsigned in_block = 0;
    for (unsigned k = 0; k < kUpdates; ++k) {
        const std::uint64_t u = r.updates[k];
        const std::uint64_t d = u - start_before(r, u);
        const std::uint32_t ret = s.read_u32(results + 8 + 8 * k);
        const std::uint32_t xpsr = s.read_u32(results + 12 + 8 * k);
        if (d >= 8) {  // during the branch: at the next loop start
            EXPECT_EQ(r.taken[k], u - d + 10) << "update " << k;
            EXPECT_EQ(ret, loop) << "update " << k;
            EXPECT_EQ(xpsr & it_bits(0xFF), 0u) << "update " << k;
            continue;
        }
        EXPECT_EQ(r.taken[k], u) << "update " << k << " at offset " << d;
        EXPECT_EQ(ret, kAt[d].ret) << "update " << k << " at offset " << d;
        EXPECT_EQ(xpsr & (it_bits(0xFF) | kXpsrT), it_bits(kAt[d].itstate) | kXpsrT)
            << "update " << k << " at offset " << d;
        if (d >= 2) {
            EXPECT_EQ(xpsr & 0xF8000000U, 0x60000000U) << "update " << k << ": Z and C from CMP";
        }
        in_block += kAt[d].itstate != 0;
    }
    EXPECT_GE(in_block, 4u);  // the updates did fall inside the block, at each position
    // After every return the block went on under its own IT state: no else-instruction ran,
    // and each complete loop added 2.
    EXPECT_EQ(s.reg(sim::Reg::R6), 0u);
    EXPECT_EQ(s.reg(sim::Reg::R4), 2 * (r.loop_starts.size() - 1));
    EXPECT_EQ(s.pc(), loop);
}

TEST(InterruptDuringLdm, is_taken_inside_it_and_the_ldm_goes_on_from_the_stacked_ici) {
    sim::Simulator s(simtest::test_image("irq_in_ldm"));
    constexpr unsigned kUpdates = 20;
    const Recorded r = run_updates(s, "ldm_loop", kUpdates);
    ASSERT_EQ(r.taken.size(), kUpdates);
    const std::uint32_t ldm = s.address_of("ldm_insn");
    const std::uint32_t results = s.address_of("results");
    // LDR (2 cycles), then LDMIA r0!, {r1-r12}: 1 + 12 cycles, its transfer of r(j) in cycle
    // j after its start. An update j cycles into it (1 <= j <= 12) enters right there: after
    // j - 1 transfers, the stacked return address is the LDM itself and the stacked ICI the
    // register to go on from (r(j); none when nothing was transferred yet, so it restarts).
    unsigned inside = 0, continued = 0;
    for (unsigned k = 0; k < kUpdates; ++k) {
        const std::uint64_t u = r.updates[k];
        const std::uint64_t start = start_before(r, u) + 2;  // the LDM's first cycle
        const std::uint32_t ret = s.read_u32(results + 8 + 8 * k);
        const std::uint32_t xpsr = s.read_u32(results + 12 + 8 * k);
        if (u <= start || u > start + 12) {
            EXPECT_NE(ret, ldm) << "update " << k;
            continue;
        }
        const auto j = static_cast<std::uint32_t>(u - start);
        ++inside;
        EXPECT_EQ(r.taken[k], u) << "update " << k << ", " << j << " cycles into the LDM";
        EXPECT_EQ(ret, ldm) << "update " << k;
        const std::uint32_t ici = j == 1 ? 0 : j;
        EXPECT_EQ(xpsr & (0x0600FC00U | kXpsrT), (ici << 12) | kXpsrT)
            << "update " << k << ", " << j << " cycles into the LDM";
        continued += ici != 0;
    }
    EXPECT_GE(inside, 3u);
    EXPECT_GE(continued, 2u);
    // Every LDM, interrupted or not, loaded 1 to 12 into r1-r12 and wrote the base back once.
    EXPECT_EQ(s.read_u32(results), 0u) << "checks after the LDM failed";
    EXPECT_EQ(s.read_u32(results + 4), kUpdates);
}

TEST(InterruptDuringLdm, the_entry_starts_12_cycles_after_the_update_not_after_the_ldm) {
    sim::Simulator s(simtest::test_image("irq_in_ldm"));
    std::vector<std::uint64_t> handler;
    const Recorded r = [&] {
        s.add_breakpoint(s.address_of("TIM2_IRQHandler"),
                         [&](std::uint32_t, std::uint64_t c) { handler.push_back(c); });
        return run_updates(s, "ldm_loop", 20);
    }();
    ASSERT_EQ(handler.size(), r.updates.size());
    for (std::size_t k = 0; k < r.updates.size(); ++k) {
        const std::uint64_t start = start_before(r, r.updates[k]) + 2;
        if (r.updates[k] > start && r.updates[k] <= start + 12) {
            EXPECT_EQ(handler[k], r.updates[k] + kEntry) << "update " << k;
        }
    }
}

TEST(CodeInRam, runs_as_written_after_each_store_into_it) {
    sim::Simulator s(simtest::test_image("ram_code"));
    ASSERT_EQ(s.run_until_pc("ram_done", 100'000), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(s.read_u32(results), 0x1111u);      // as copied
    EXPECT_EQ(s.read_u32(results + 4), 0x1122u);  // one byte of a 32-bit instruction rewritten
    EXPECT_EQ(s.read_u32(results + 8), 7u);       // the instruction replaced whole
}

TEST(CodeInRam, a_write_through_the_api_is_run_too) {
    sim::Simulator s(simtest::test_image("ram_code"));
    ASSERT_EQ(s.run_until_pc("ram_done", 100'000), sim::Stop::Reached);
    const std::uint32_t fn = s.address_of("results") + 64;
    // The function now is MOVS r0, #7; NOP; BX LR: make it MOVS r0, #9, and call it from here.
    s.write_ram(fn, {0x09, 0x20});
    s.set_reg(sim::Reg::LR, s.address_of("ram_done") | 1);
    s.set_reg(sim::Reg::PC, fn);
    ASSERT_EQ(s.run_until_pc("ram_done", s.cycles() + 100), sim::Stop::Reached);
    EXPECT_EQ(s.reg(sim::Reg::R0), 9u);
}

}  // namespace
