// The process stack and the privilege levels (tests/images/process_stack.S); an unprivileged
// store to the NVIC faults (fault_status_test, case 11).

#include <gtest/gtest.h>

#include "nvic.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

TEST(ProcessStack, frames_go_to_the_active_stack_and_privilege_rules_hold) {
    sim::Simulator s(simtest::test_image("process_stack"));
    ASSERT_EQ(s.run_until_pc("done", 100'000), sim::Stop::Reached);
    const std::uint32_t r = s.address_of("results");
    auto word = [&](unsigned off) { return s.read_u32(r + off); };
    const std::uint32_t msp = word(0);
    EXPECT_EQ(msp, s.address_of("__initial_sp"));  // untouched while the thread is on PSP
    EXPECT_EQ(word(4), 0x20003000u);
    EXPECT_EQ(word(28), msp);               // PendSV runs on MSP, no frame there
    EXPECT_EQ(word(32), 0x20003000u - 32);  // the frame on the process stack
    EXPECT_EQ(word(36), 0xFFFFFFFDu);       // EXC_RETURN: thread mode, process stack
    EXPECT_EQ(word(8), 0x20003000u);        // and back to it
    EXPECT_EQ(word(12), 0u);                // CPSID I ignored unprivileged
    EXPECT_EQ(word(16), 0u);                // MSR BASEPRI ignored unprivileged
    EXPECT_EQ(word(44), 0u);                // MSP reads as 0 unprivileged
    EXPECT_EQ(s.chip().device<chip::Nvic>().pending(),
              1u);  // NVIC_STIR with USERSETMPEND: no fault
    EXPECT_EQ(s.chip().peek(0xE000ED28), 0u);
    EXPECT_EQ(word(40), 1u);  // in SVCall: nPRIV, and SPSEL reads 0 there
    EXPECT_EQ(word(20), 2u);  // privileged again, still on PSP
    EXPECT_EQ(word(24), 1u);  // CPSID I acts now
    EXPECT_EQ(s.reg(sim::Reg::PSP), 0x20003000u);
    EXPECT_EQ(s.reg(sim::Reg::SP), 0x20003000u);
    EXPECT_EQ(s.reg(sim::Reg::MSP), msp);
}

}  // namespace
