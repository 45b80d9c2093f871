// Fetches outside executable memory, reached from an IT state, a stacked frame or a branch, and
// two faults of the ARMv7-M core (tests/images/fetch_faults.S): each case ends in the handler
// the architecture names, with SCB_CFSR, SCB_HFSR and the stacked frame as it gives them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_status.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

using namespace sim::fault;

constexpr std::uint32_t SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C;

struct FetchCase {
    unsigned n;
    const char* handler;
    std::uint32_t cfsr, hfsr;
    std::uint32_t pc;           // the return address stacked (when `at` is nullptr)
    const char* at;             // the faulting instruction's symbol, stacked
    std::uint32_t stacked_psr;  // the stacked xPSR, IT bits included
};

class FetchFaults : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchFaults, fault_is_taken_with_the_status_and_frame_the_architecture_gives) {
    const FetchCase& c = GetParam();
    sim::Simulator s(simtest::test_image("fetch_faults"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), c.n);
    std::vector<unsigned> faults;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == e.Entry && e.number != 11) faults.push_back(e.number);
    });
    ASSERT_EQ(s.run_for(100'000), sim::Stop::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::HandlerSpin) << s.end().message;
    EXPECT_EQ(s.end().where, c.handler);
    EXPECT_EQ(faults.size(), 1u);  // taken once
    EXPECT_EQ(s.chip().peek(SCB_CFSR), c.cfsr) << sim::format_summary(s.summary());
    EXPECT_EQ(s.chip().peek(SCB_HFSR), c.hfsr);
    const std::uint32_t sp = s.reg(sim::Reg::SP);
    EXPECT_EQ(s.read_u32(sp + 24), c.at != nullptr ? s.address_of(c.at) : c.pc);
    EXPECT_EQ(s.read_u32(sp + 28), c.stacked_psr) << sim::format_summary(s.summary());
}

constexpr std::uint32_t kT = 1U << 24;

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFaults,
    ::testing::Values(
        // the IT state returned to is stacked again with the fault: the block has not moved
        FetchCase{1, "BusFault_Handler", IBUSERR, 0, 0x30000000, nullptr, 0x07000000},
        // the NOP after ITTTT EQ is skipped, the next fetch is past the end of the memory; the
        // IT state stacked is that of the third instruction of the block
        FetchCase{2, "BusFault_Handler", IBUSERR, 0, 0x00010000, nullptr, kT | 0x24000000},
        FetchCase{3, "BusFault_Handler", IBUSERR, 0, 0x08010000, nullptr, kT | 0x24000000},
        FetchCase{4, "BusFault_Handler", IBUSERR, 0, 0x20005000, nullptr, kT | 0x04000000},
        // in thread mode EXC_RETURN is an address: 0xFFFFFFF8 is execute-never (no MMFAR for
        // a fetch)
        FetchCase{5, "MemManage_Handler", IACCVIOL, 0, 0xFFFFFFF8, nullptr, kT | 0x60000000},
        FetchCase{6, "HardFault_Handler", IACCVIOL, FORCED, 0xFFFFFFF8, nullptr, kT | 0x60000000},
        // LDR (literal) reads through MemU: unaligned with UNALIGN_TRP, it faults
        FetchCase{7, "UsageFault_Handler", UNALIGNED, 0, 0, "fault_7", kT | 0x60000000},
        FetchCase{8, "HardFault_Handler", UNALIGNED, FORCED, 0, "fault_7", kT | 0x60000000}),
    [](const auto& info) { return fmt::format("case_{}", info.param.n); });

}  // namespace
