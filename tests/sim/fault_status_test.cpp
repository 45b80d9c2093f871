// Each fault the core raises, with the status the architecture gives it: the handler it is taken
// to, SCB_CFSR and SCB_HFSR, the fault address, the return address stacked, and the summary's
// reading of it in words.

#include "fault_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

using namespace sim::fault;

constexpr std::uint32_t SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C, SCB_MMFAR = 0xE000ED34,
                        SCB_BFAR = 0xE000ED38;

struct FaultCase {
    unsigned n;
    const char* handler;
    std::uint32_t cfsr, hfsr;
    std::uint32_t bfar;   // when BFARVALID
    const char* stacked;  // the return address stacked, or nullptr when it is `address`
    std::uint32_t address;
    const char* words;  // one of the summary's lines
};

class FaultStatus : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultStatus, fault_is_taken_with_the_status_the_architecture_gives_it) {
    const FaultCase& c = GetParam();
    sim::Simulator s(simtest::test_image("fault_cases"));
    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    s.write_u32(s.address_of("results"), c.n);
    unsigned entries = 0;
    s.on_exception([&](const sim::ExceptionEvent& e) { entries += e.kind == e.Entry; });
    ASSERT_EQ(s.run_for(100'000), sim::Stop::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::HandlerSpin) << s.end().message;
    EXPECT_EQ(s.end().where, c.handler);
    EXPECT_EQ(entries, 1u);  // taken once
    EXPECT_EQ(s.chip().peek(SCB_CFSR), c.cfsr);
    EXPECT_EQ(s.chip().peek(SCB_HFSR), c.hfsr);
    if (c.cfsr & BFARVALID) {
        EXPECT_EQ(s.chip().peek(SCB_BFAR), c.bfar);
    }
    const std::uint32_t ret = c.stacked ? s.address_of(c.stacked) : c.address;
    EXPECT_EQ(s.read_u32(s.reg(sim::Reg::SP) + 24), ret);
    const sim::Summary sum = s.summary();
    bool said = false;
    for (const auto& line : sum.fault_status) said |= line == c.words;
    EXPECT_TRUE(said) << c.words << "\n" << sim::format_summary(sum);
    EXPECT_NE(sim::format_summary(sum).find(c.words), std::string::npos);
    ASSERT_FALSE(sum.fault_status.empty());
    std::ostringstream json;
    s.write_json(json);
    EXPECT_NE(json.str().find(fmt::format("\"fault_status\": [\n    \"{}", sum.fault_status[0])),
              std::string::npos)
        << json.str();
}

const std::string kPrecise = "BusFault: precise data access at 0x30000000 (PRECISERR)";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultStatus,
    ::testing::Values(
        FaultCase{1, "UsageFault_Handler", UNDEFINSTR, 0, 0, "fault_1", 0,
                  "UsageFault: undefined instruction (UNDEFINSTR)"},
        FaultCase{2, "UsageFault_Handler", UNDEFINSTR, 0, 0, "fault_2", 0,
                  "UsageFault: undefined instruction (UNDEFINSTR)"},
        FaultCase{3, "UsageFault_Handler", DIVBYZERO, 0, 0, "fault_3", 0,
                  "UsageFault: divide by zero (DIVBYZERO)"},
        FaultCase{4, "UsageFault_Handler", UNALIGNED, 0, 0, "fault_4", 0,
                  "UsageFault: unaligned access (UNALIGNED)"},
        FaultCase{5, "UsageFault_Handler", UNALIGNED, 0, 0, "fault_5", 0,
                  "UsageFault: unaligned access (UNALIGNED)"},
        FaultCase{6, "UsageFault_Handler", UNALIGNED, 0, 0, "fault_6", 0,
                  "UsageFault: unaligned access (UNALIGNED)"},
        FaultCase{7, "BusFault_Handler", PRECISERR | BFARVALID, 0, 0x30000000, "fault_7", 0,
                  kPrecise.c_str()},
        // a buffered store: the fault comes after it, the next instruction is stacked
        FaultCase{8, "BusFault_Handler", IMPRECISERR, 0, 0, "after_8", 0,
                  "BusFault: imprecise data access, a buffered store (IMPRECISERR)"},
        FaultCase{9, "MemManage_Handler", IACCVIOL, 0, 0, nullptr, 0xE0001000,
                  "MemManage: instruction fetch from an execute-never region (IACCVIOL)"},
        FaultCase{10, "BusFault_Handler", IBUSERR, 0, 0, nullptr, 0x30000000,
                  "BusFault: instruction fetch (IBUSERR)"},
        FaultCase{11, "BusFault_Handler", PRECISERR | BFARVALID, 0, 0xE000E100, "fault_11", 0,
                  "BusFault: precise data access at 0xE000E100 (PRECISERR)"},
        FaultCase{12, "HardFault_Handler", 0, DEBUGEVT, 0, "fault_12", 0,
                  "HardFault: debug event with no debugger, such as BKPT (DEBUGEVT)"},
        // BX clears the T bit; the fault comes at the target, which is stacked
        FaultCase{13, "UsageFault_Handler", INVSTATE, 0, 0, "after_13", 0,
                  "UsageFault: invalid state, Thumb bit clear (INVSTATE)"},
        FaultCase{14, "HardFault_Handler", UNDEFINSTR, FORCED, 0, "fault_14", 0,
                  "HardFault: forced, a configurable fault escalated (FORCED)"},
        FaultCase{15, "ram_table_hardfault", 0, VECTTBL, 0, "after_15", 0,
                  "HardFault: bus error on a vector table read (VECTTBL)"}),
    [](const auto& info) { return fmt::format("case_{}", info.param.n); });

// Without CCR.DIV_0_TRP (its reset value) a divide by 0 gives 0; with it, case 3 above faults.
TEST(Divide, by_zero_without_div_0_trp_gives_0_and_no_fault) {
    sim::Simulator s(simtest::test_image("divide"));
    ASSERT_EQ(s.run_until_pc("done", 100'000), sim::Stop::Reached);
    const std::uint32_t r = s.address_of("results");
    EXPECT_EQ(s.read_u32(r + 0), 0u);
    EXPECT_EQ(s.read_u32(r + 4), 0u);
    EXPECT_EQ(s.read_u32(r + 8), static_cast<std::uint32_t>(-14));  // rounds towards 0
    EXPECT_EQ(s.read_u32(r + 12), 14u);
    EXPECT_EQ(s.chip().peek(SCB_CFSR), 0u);
    EXPECT_FALSE(s.in_handler());
}

}  // namespace
