// Exception entry, return, priority order and tail-chaining, on tests/images/exceptions.S.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "cycle_model.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

using Kind = sim::ExceptionEvent::Kind;

class Exceptions : public ::testing::Test {
protected:
    Exceptions() : s_(simtest::test_image("exceptions")), results_(s_.address_of("results")) {
        s_.on_exception([this](const sim::ExceptionEvent& e) { events_.push_back(e); });
    }
    std::uint32_t result(unsigned offset) const { return s_.read_u32(results_ + offset); }

    sim::Simulator s_;
    std::uint32_t results_;
    std::vector<sim::ExceptionEvent> events_;
};

struct FrameCase {
    const char* image;
    bool stkalign;  // CCR.STKALIGN set by main (it resets to 0 on this core revision)
};

class Frame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frame, frame_is_stacked_on_8_bytes_with_the_realignment_in_xpsr_bit_9) {
    const FrameCase& c = GetParam();
    sim::Simulator s(simtest::test_image(c.image));
    const std::uint32_t results = s.address_of("results");
    auto result = [&](unsigned offset) { return s.read_u32(results + offset); };
    ASSERT_EQ(s.run_until_pc("frame_done", 100'000), sim::Stop::Reached);
    const std::uint32_t thread_sp = s.reg(sim::Reg::SP);
    ASSERT_EQ(thread_sp % 8, 4u);  // main made it so
    const std::uint32_t handler_sp = result(32);
    // realigned to 8 bytes only with STKALIGN; else just below the thread's SP
    EXPECT_EQ(handler_sp, c.stkalign ? (thread_sp - 32) & ~7u : thread_sp - 32);
    const std::vector<std::uint32_t> frame = {
        0x10101010,
        0x21212121,
        0x32323232,
        0x43434343,  // R0-R3
        0xC0C0C0C0,
        0x1E1E1E1F,                               // R12, LR
        s.address_of("frame_return"),             // the instruction after the store that pended it
        c.stkalign ? 0xA1000200u : 0xA1000000u};  // N C, Thumb, realigned or not, thread
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(result(4 * i), frame[i]) << "frame word " << i;
    }
    EXPECT_EQ(result(36), 0xFFFFFFF9u);  // EXC_RETURN: thread mode, main stack
}

INSTANTIATE_TEST_SUITE_P(Ccr, Frame,
                         ::testing::Values(FrameCase{"exceptions", false},
                                           FrameCase{"exceptions_stkalign", true}),
                         [](const auto& info) { return std::string(info.param.image); });

TEST_F(Exceptions, return_restores_registers_flags_and_the_unaligned_stack) {
    ASSERT_EQ(s_.run_until_pc("frame_pend", 100'000), sim::Stop::Reached);
    const std::uint32_t sp_before = s_.reg(sim::Reg::SP);  // the store that pends it is next
    ASSERT_TRUE(events_.empty());
    ASSERT_EQ(s_.run_until_pc("frame_done", 100'000), sim::Stop::Reached);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(s_.reg(sim::Reg::R0), 0x10101010u);
    EXPECT_EQ(s_.reg(sim::Reg::R1), 0x21212121u);
    EXPECT_EQ(s_.reg(sim::Reg::R2), 0x32323232u);
    EXPECT_EQ(s_.reg(sim::Reg::R3), 0x43434343u);
    EXPECT_EQ(s_.reg(sim::Reg::R12), 0xC0C0C0C0u);
    EXPECT_EQ(s_.reg(sim::Reg::LR), 0x1E1E1E1Fu);
    EXPECT_EQ(s_.reg(sim::Reg::SP), sp_before);
    EXPECT_EQ(s_.reg(sim::Reg::XPSR), 0xA1000000u);
    EXPECT_FALSE(s_.in_handler());
}

TEST_F(Exceptions, pending_lines_go_by_priority_then_number_and_chain_without_unstacking) {
    ASSERT_EQ(s_.run_until_pc("frame_done", 100'000), sim::Stop::Reached);
    events_.clear();
    ASSERT_EQ(s_.run_for(10'000), sim::Stop::Reached);

    // the handlers' own log: IRQ 2 before 3 (equal priority), 1 last; 0 pre-empts 1; 6 waits
    const std::vector<std::uint32_t> log = {2, 3, 1, 0, 0x81, 6};
    ASSERT_EQ(result(44), log.size());
    for (unsigned i = 0; i < log.size(); ++i) {
        EXPECT_EQ(result(48 + 4 * i), log[i]) << "log entry " << i;
    }
    EXPECT_EQ(result(40), 0xFFFFFFF1u);  // IRQ 0 nested in a handler

    using Ev = std::tuple<Kind, unsigned, bool>;
    const std::vector<Ev> expected = {{Kind::Entry, 18, false},  {Kind::Return, 18, true},
                                      {Kind::Entry, 19, true},   {Kind::Return, 19, true},
                                      {Kind::Entry, 17, true},   {Kind::Entry, 16, false},
                                      {Kind::Return, 16, false}, {Kind::Return, 17, true},
                                      {Kind::Entry, 22, true},   {Kind::Return, 22, false}};
    std::vector<Ev> got;
    for (const auto& e : events_) {
        got.emplace_back(e.kind, e.number, e.tail_chained);
    }
    EXPECT_EQ(got, expected);
    // a tail-chain costs its own figure, not an unstacking and a stacking
    ASSERT_EQ(events_.size(), expected.size());
    EXPECT_EQ(events_[2].cycle - events_[1].cycle, sim::cycle_model::kTailChain);
    EXPECT_EQ(events_[5].cycle - events_[5].taken_at, sim::cycle_model::kEntry);
    EXPECT_FALSE(s_.in_handler());
}

}  // namespace

namespace {

TEST(ProcessStack, thread_mode_on_psp_stacks_there_and_the_handler_runs_on_msp) {
    sim::Simulator s(simtest::test_image("psp_stack"));
    ASSERT_EQ(s.run_until_pc("psp_pend", 100'000), sim::Stop::Reached);
    const std::uint32_t msp = s.reg(sim::Reg::MSP);
    EXPECT_EQ(s.reg(sim::Reg::SP), 0x20000300u);  // SPSEL: SP is the process stack
    ASSERT_EQ(s.run_until_pc("psp_done", 100'000), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(s.read_u32(results), msp) << "the handler's SP is the main stack, untouched";
    EXPECT_EQ(s.read_u32(results + 4), 0xFFFFFFFDu) << "EXC_RETURN: thread mode, process stack";
    EXPECT_EQ(s.read_u32(results + 8), 0x20000300u - 32) << "the frame on the process stack";
    EXPECT_EQ(s.read_u32(results + 12), s.address_of("psp_return"));
    EXPECT_EQ(s.read_u32(results + 16), 0x20000300u) << "back on the process stack, unstacked";
    EXPECT_EQ(s.read_u32(results + 20), 2u);  // CONTROL.SPSEL kept
    EXPECT_EQ(s.reg(sim::Reg::MSP), msp);
    EXPECT_FALSE(s.in_handler());
}

}  // namespace
