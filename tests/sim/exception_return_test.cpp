// Exception returns checked as ExceptionReturn() and PopStack() of the ARMv7-M architecture check
// them (tests/images/exc_return.S): a return that cannot be honoured is abandoned, the returning
// exception deactivated, and UsageFault INVPC taken with no frame pushed and LR holding the
// EXC_RETURN that failed; HardFault FORCED where UsageFault cannot be taken; lockup where neither
// can. The fault handler records SCB_CFSR, SCB_HFSR, the frame it finds and its LR.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_status.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

using namespace sim::fault;

constexpr std::uint32_t SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C;
constexpr std::uint32_t kT = 1U << 24, kZC = 0x60000000;
// SHCSR's active bits: BUSFAULTACT, USGFAULTACT, SVCALLACT, PENDSVACT.
constexpr std::uint32_t BUSACT = 1U << 1, USGACT = 1U << 3, SVCACT = 1U << 7, PENDSVACT = 1U << 10,
                        kActive = 0xD8B;

enum class Frame : std::uint8_t { Svc, PendSv, Thread, Psp };

struct ReturnCase {
    unsigned n;
    const char* handler;
    std::uint32_t cfsr, hfsr;
    const char* pc_at;  // the stacked pc: this symbol, plus pc_add
    std::uint32_t pc_add;
    std::uint32_t psr;     // the stacked xPSR
    std::uint32_t lr;      // the EXC_RETURN the handler got
    Frame frame;           // where the frame lies
    std::uint32_t psp;     // Frame::Psp: PSP
    std::uint32_t active;  // SHCSR's active bits in the handler
};

class ExceptionReturn : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ExceptionReturn, takes_the_fault_with_the_frame_and_lr_the_architecture_gives) {
    const ReturnCase& c = GetParam();
    sim::Simulator s(simtest::test_image("exc_return"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    s.write_u32(results, c.n);
    std::vector<unsigned> faults;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == e.Entry && e.number >= 3 && e.number <= 6) faults.push_back(e.number);
    });
    ASSERT_EQ(s.run_for(100'000), sim::Stop::Ended);
    const auto word = [&](unsigned i) { return s.read_u32(results + 4 * i); };
    EXPECT_EQ(s.end().reason, sim::EndReason::HandlerSpin) << s.end().message;
    EXPECT_EQ(s.end().where, c.handler);
    EXPECT_EQ(faults.size(), 1u);  // taken once
    EXPECT_EQ(word(2), c.cfsr) << sim::format_summary(s.summary());
    EXPECT_EQ(word(3), c.hfsr);
    EXPECT_EQ(s.chip().peek(SCB_CFSR), c.cfsr);
    EXPECT_EQ(s.chip().peek(SCB_HFSR), c.hfsr);
    EXPECT_EQ(word(6), c.lr);
    std::uint32_t frame = c.psp;
    if (c.frame == Frame::Svc) frame = word(10);
    if (c.frame == Frame::PendSv) frame = word(11);
    if (c.frame == Frame::Thread) frame = word(11);  // PendSV's popped, then UDF's pushed there
    EXPECT_EQ(word(7), frame);
    if ((c.cfsr & UNSTKERR) == 0) {
        EXPECT_EQ(word(4), s.address_of(c.pc_at) + c.pc_add);
        EXPECT_EQ(word(5), c.psr);
    }
    EXPECT_EQ(word(8) & kActive, c.active);
}

// In every abandoned return the frame the fault handler finds is the one the return would have
// popped (at the address it had), the returning exception no longer active.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionReturn,
    ::testing::Values(
        // reserved EXC_RETURN values in handler mode: the thread frame SVC stacked
        ReturnCase{1, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC, 0xFFFFFFF5,
                   Frame::Svc, 0, USGACT},
        ReturnCase{2, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC, 0xFFFFFFE1,
                   Frame::Svc, 0, USGACT},
        ReturnCase{3, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC, 0xF0000009,
                   Frame::Svc, 0, USGACT},
        // to thread mode with SVCall still active: PendSV's own frame, SVCall's code and IPSR
        ReturnCase{4, "UsageFault_Handler", INVPC, 0, "svc_after_pend", 0, kT | kZC | 11,
                   0xFFFFFFF9, Frame::PendSv, 0, USGACT | SVCACT},
        // allowed with NONBASETHRDENA: thread mode runs with SVCall active (the UDF's fault)
        ReturnCase{5, "UsageFault_Handler", UNDEFINSTR, 0, "thread_udf", 0, kT, 0xFFFFFFF9,
                   Frame::Thread, 0, USGACT | SVCACT},
        // to handler mode with nothing else active: the frame's IPSR is 0, pushed back
        ReturnCase{6, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC, 0xFFFFFFF1,
                   Frame::Svc, 0, USGACT},
        // UsageFault disabled, or below the priority of what is still active
        ReturnCase{7, "HardFault_Handler", INVPC, FORCED, "after_svc", 0, kT | kZC, 0xFFFFFFF5,
                   Frame::Svc, 0, 0},
        ReturnCase{8, "HardFault_Handler", INVPC, FORCED, "svc_after_pend", 0, kT | kZC | 11,
                   0xFFFFFFF9, Frame::PendSv, 0, SVCACT},
        // SVCall's code returns as SysTick (IPSR from PendSV's frame), which is not active
        ReturnCase{10, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC, 0xFFFFFFF9,
                   Frame::Svc, 0, USGACT | SVCACT},
        // the frame's IPSR not 0 on a return to thread mode; a stacked pc with bit 0 set
        ReturnCase{11, "UsageFault_Handler", INVPC, 0, "after_svc", 0, kT | kZC | 5, 0xFFFFFFF9,
                   Frame::Svc, 0, USGACT},
        ReturnCase{12, "UsageFault_Handler", INVPC, 0, "after_svc", 1, kT | kZC, 0xFFFFFFF9,
                   Frame::Svc, 0, USGACT},
        // T clear: the return completes, the instruction returned to faults (a new frame)
        ReturnCase{13, "UsageFault_Handler", INVSTATE, 0, "after_svc", 0, kZC, 0xFFFFFFF9,
                   Frame::Svc, 0, USGACT},
        // a frame that cannot be read: BusFault on unstacking, no BFAR
        ReturnCase{14, "BusFault_Handler", UNSTKERR, 0, nullptr, 0, 0, 0xFFFFFFFD, Frame::Psp,
                   0x30000000, BUSACT},
        ReturnCase{15, "BusFault_Handler", UNSTKERR, 0, nullptr, 0, 0, 0xFFFFFFFD, Frame::Psp,
                   0x20004FF0, BUSACT}),
    [](const auto& info) { return fmt::format("case_{}", info.param.n); });

// Case 5's thread mode: IPSR 0 there, while SVCall stays active; PendSV is not.
TEST(ExceptionReturnThread, nonbasethrdena_returns_to_thread_mode_with_svcall_active) {
    sim::Simulator s(simtest::test_image("exc_return"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    s.write_u32(results, 5);
    s.write_u32(results + 36, 0xFFFFFFFF);
    ASSERT_EQ(s.run_until_pc("thread_udf", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s.read_u32(results + 36), 0u);  // IPSR in thread mode
    EXPECT_EQ(s.reg(sim::Reg::SP), s.read_u32(results + 44) + 32);
    EXPECT_EQ(s.chip().peek(0xE000ED24) & kActive, SVCACT);
}

// NMI returns with a reserved EXC_RETURN while FAULTMASK is set (NMI's return keeps it): neither
// UsageFault nor HardFault can be taken, the core locks up.
TEST(ExceptionReturnLockup, invpc_under_faultmask_locks_up) {
    sim::Simulator s(simtest::test_image("exc_return"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), 9);
    ASSERT_EQ(s.run_for(100'000), sim::Stop::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::Lockup) << s.end().message;
    EXPECT_EQ(s.end().exit_code(), 4);
    EXPECT_NE(s.end().message.find("INVPC"), std::string::npos) << s.end().message;
    EXPECT_EQ(s.chip().peek(SCB_CFSR), INVPC);
    EXPECT_EQ(s.chip().peek(SCB_HFSR), FORCED);
}

}  // namespace
