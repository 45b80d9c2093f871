// The system handlers with their SCB_SHPR priorities, PendSV and SysTick pended through
// SCB_ICSR, the masks, and the core state SCB_ICSR shows (tests/images/system_handlers.S).

#include <gtest/gtest.h>

#include <vector>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

TEST(SystemHandlers, priorities_masks_and_pending_bits_act_as_the_architecture_says) {
    sim::Simulator s(simtest::test_image("system_handlers"));
    std::vector<sim::ExceptionEvent> entries;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) entries.push_back(e);
    });
    ASSERT_EQ(s.run_for(200'000), sim::Stop::Ended);
    const std::uint32_t r = s.address_of("results");
    auto word = [&](unsigned off) { return s.read_u32(r + off); };

    const std::vector<std::uint32_t> expected_log = {
        14,              // 1: PendSV right after PENDSVSET
        11,   15, 0x8B,  // 2: SysTick pre-empts SVCall; SVCall goes on
        14,              //    PendSV waited, tail-chains after SVCall
        0xB0, 15,        // 3: BASEPRI 0x40 held SysTick off; 0x0F masks nothing
        14,   2};        // 4: NMI pre-empts PendSV with FAULTMASK set
    std::vector<std::uint32_t> log;
    for (unsigned i = 0; i < word(32); ++i) log.push_back(word(36 + 4 * i));
    EXPECT_EQ(log, expected_log);

    EXPECT_EQ(word(0), 1u);   // STREX failed: exception entry and return cleared the monitor
    EXPECT_EQ(word(4), 0u);   // BASEPRI 0x0F reads 0: bits 3:0 are not implemented
    EXPECT_EQ(word(8), 1u);   // FAULTMASK in NMI
    EXPECT_EQ(word(12), 1u);  // NMI's return left it set
    EXPECT_EQ(word(16), 0u);  // PendSV's return cleared it
    // In SysTick nested in SVCall: VECTACTIVE 15, another exception active (RETTOBASE 0),
    // nothing pending.
    EXPECT_EQ(word(20), 15u);
    // In SVCall with PendSV and the disabled IRQ 0 pending: PENDSVSET, ISRPENDING, VECTPENDING
    // 14, RETTOBASE (SVCall alone active), VECTACTIVE 11.
    EXPECT_EQ(word(24), (1u << 28) | (1u << 22) | (14u << 12) | (1u << 11) | 11u);

    // The PendSV of step 1 comes right after the store that pended it.
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0].number, 14u);
    // 5: SVC where it cannot pre-empt: HardFault, FORCED, returning after the SVC.
    EXPECT_EQ(entries.back().number, 3u);
    EXPECT_EQ(s.end().where, "HardFault_Handler");
    EXPECT_EQ(s.chip().peek(0xE000ED2C), 1u << 30);
    EXPECT_EQ(s.read_u32(s.reg(sim::Reg::SP) + 24), s.address_of("after_svc_masked"));
    std::vector<unsigned> numbers;
    for (const auto& e : entries) numbers.push_back(e.number);
    EXPECT_EQ(numbers, (std::vector<unsigned>{14, 11, 15, 14, 15, 14, 2, 3}));
    EXPECT_TRUE(entries[3].tail_chained);  // PendSV after SVCall
}

}  // namespace
