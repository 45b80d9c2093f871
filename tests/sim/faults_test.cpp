// Faults and unhandled interrupts end the run in the handler that spins, reported by name.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

struct FaultCase {
    const char* image;
    const char* handler;   // where the run ends
    unsigned exception;    // what was taken
    const char* fault_at;  // the instruction the frame returns to, or nullptr for an interrupt
};

class FaultEnd : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultEnd, run_ends_spinning_in_the_handler_named_in_the_message) {
    const FaultCase& c = GetParam();
    sim::Simulator s(simtest::test_image(c.image));
    std::vector<unsigned> entered;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) entered.push_back(e.number);
    });

    ASSERT_EQ(s.run_for(1'000'000), sim::Stop::Ended);
    EXPECT_EQ(s.end().reason, sim::EndReason::HandlerSpin);
    EXPECT_EQ(s.exit_code(), sim::kExitHandlerSpin);
    EXPECT_NE(s.exit_code(), sim::kExitOk);
    EXPECT_EQ(s.end().where, c.handler);
    const std::uint32_t pc = s.address_of(c.handler);
    EXPECT_EQ(s.pc(), pc);
    EXPECT_EQ(s.end().message,
              fmt::format("stopped in {} at 0x{:08X}, after {} cycles", c.handler, pc, s.cycles()));
    EXPECT_EQ(entered, std::vector<unsigned>{c.exception});
    EXPECT_EQ(s.current_exception(), c.exception);
    if (c.fault_at != nullptr) {  // a fault returns to the instruction that faulted
        EXPECT_EQ(s.read_u32(s.reg(sim::Reg::SP) + 24), s.address_of(c.fault_at));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, FaultEnd,
    ::testing::Values(FaultCase{"fault_undef", "UsageFault_Handler", 6, "undefined_insn"},
                      FaultCase{"fault_bus", "BusFault_Handler", 5, "bad_load"},
                      FaultCase{"fault_bus_disabled", "HardFault_Handler", 3, "bad_load"},
                      FaultCase{"irq_default", "Default_Handler", 16 + 5, nullptr}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(Vectors, an_image_that_defines_systick_handler_has_it_in_word_15) {
    const sim::ElfImage own(simtest::test_image("systick_handler"));
    const auto handler = own.symbol("SysTick_Handler");
    ASSERT_TRUE(handler);
    EXPECT_FALSE(handler->weak);
    EXPECT_EQ(own.vector(15), handler->addr | 1);

    // without one, word 15 holds the start-up's weak default, which spins
    const sim::ElfImage other(simtest::test_image("fault_undef"));
    const auto fallback = other.symbol("SysTick_Handler");
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->weak);
    EXPECT_EQ(other.vector(15), fallback->addr | 1);
    const std::size_t off = fallback->addr - sim::kFlashBase;
    EXPECT_EQ(other.flash()[off] | other.flash()[off + 1] << 8, 0xE7FE);  // b .
}

}  // namespace
