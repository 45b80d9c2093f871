// WFI, WFE, SEV, SEVONPEND and SLEEPONEXIT as the architecture has them
// (tests/images/sleep_cases.S); the waits are skipped to the event that ends them.

#include <gtest/gtest.h>

#include <vector>

#include "cycle_model.h"
#include "nvic.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "timer.h"

namespace {

constexpr unsigned kEntry = sim::cycle_model::kEntry;

class Sleep : public ::testing::Test {
protected:
    explicit Sleep() : s_(simtest::test_image("sleep_cases")) {}
    void start(unsigned n) {
        ASSERT_EQ(s_.run_until_pc("main", 100'000), sim::Stop::Reached);
        s_.write_u32(s_.address_of("results"), n);
        s_.on_exception([this](const sim::ExceptionEvent& e) {
            if (e.kind == sim::ExceptionEvent::Entry) entries_.push_back(e);
        });
    }
    std::uint32_t count() const { return s_.read_u32(s_.address_of("results") + 4); }

    sim::Simulator s_;
    std::vector<sim::ExceptionEvent> entries_;
};

TEST_F(Sleep, cpsid_i_wfi_wakes_at_the_next_timer_update_without_taking_it) {
    start(1);
    ASSERT_EQ(s_.run_until_pc("wfi_masked", 100'000), sim::Stop::Reached);
    const std::uint64_t update = s_.chip().device<chip::Timer>(2).next_update();
    ASSERT_EQ(s_.run_until_pc("wfi_woke", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s_.cycles(), update);  // skipped to the update, not stepped
    EXPECT_TRUE(entries_.empty());
    EXPECT_GT(s_.summary().idle_cycles, 900u);
    ASSERT_EQ(s_.run_until_pc("wfi_taken", 100'000), sim::Stop::Reached);
    ASSERT_EQ(entries_.size(), 1u);  // CPSIE I lets it in, right after itself
    EXPECT_EQ(entries_[0].taken_at, update + 1);
}

TEST_F(Sleep, wfe_goes_on_with_the_event_register_set_and_sleeps_without_it) {
    start(2);
    ASSERT_EQ(s_.run_until_pc("wfe_set", 100'000), sim::Stop::Reached);
    const std::uint64_t update = s_.chip().device<chip::Timer>(2).next_update();
    const std::uint64_t c0 = s_.cycles();
    ASSERT_EQ(s_.run_until_pc("wfe_sleep", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s_.cycles(), c0 + 1);  // SEV set it: WFE cleared it and went on
    ASSERT_EQ(s_.run_until_pc("wfe_after", 100'000), sim::Stop::Reached);
    ASSERT_EQ(entries_.size(), 1u);  // woken by the interrupt taken at the update
    EXPECT_EQ(entries_[0].taken_at, update);
    EXPECT_EQ(count(), 1u);
    const std::uint64_t c1 = s_.cycles();
    ASSERT_EQ(s_.run_until_pc("wfe_done", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s_.cycles(), c1 + 1);                 // the exception return set the event register
    ASSERT_EQ(s_.run_for(50), sim::Stop::Reached);  // YIELD: a hint, no fault
    EXPECT_FALSE(s_.ended());
}

TEST_F(Sleep, sevonpend_wakes_wfe_when_an_interrupt_becomes_pending_even_disabled) {
    start(3);
    ASSERT_EQ(s_.run_until_pc("wfe_pend", 100'000), sim::Stop::Reached);
    const std::uint64_t update = s_.chip().device<chip::Timer>(2).next_update();
    ASSERT_EQ(s_.run_until_pc("wfe_pend_woke", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s_.cycles(), update);
    EXPECT_TRUE(entries_.empty());
    EXPECT_EQ(s_.chip().device<chip::Nvic>().pending(), 1ull << 28);  // pending, not taken
}

TEST_F(Sleep, wfe_with_nothing_to_wake_it_sleeps_to_the_end_of_the_run) {
    start(4);
    ASSERT_EQ(s_.run_until_pc("wfe_forever", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s_.run_until_pc("wfe_never", 1'000'000), sim::Stop::Limit);
    EXPECT_GE(s_.cycles(), 1'000'000u);
    EXPECT_FALSE(s_.ended());
}

TEST_F(Sleep, sleeponexit_chains_each_handler_onto_the_frame_left_stacked) {
    start(5);
    ASSERT_EQ(s_.run_until_pc("thread_loop", 100'000), sim::Stop::Reached);
    const std::uint64_t first = s_.chip().device<chip::Timer>(2).next_update();
    ASSERT_EQ(s_.run_until(first + 5 * 1000 + 100), sim::Stop::Reached);
    ASSERT_EQ(entries_.size(), 6u);
    EXPECT_FALSE(entries_[0].tail_chained);
    EXPECT_EQ(entries_[0].cycle, entries_[0].taken_at + kEntry);
    const std::uint32_t loops = s_.read_u32(s_.address_of("results") + 8);
    for (unsigned k = 1; k < entries_.size(); ++k) {
        // no unstacking, no stacking: a tail-chain at the update
        EXPECT_TRUE(entries_[k].tail_chained) << k;
        EXPECT_EQ(entries_[k].taken_at, first + 1000 * k) << k;
        EXPECT_EQ(entries_[k].cycle, first + 1000 * k + sim::cycle_model::kTailChain) << k;
    }
    EXPECT_EQ(count(), 6u);
    EXPECT_EQ(s_.read_u32(s_.address_of("results") + 8), loops);  // the thread never ran again
    EXPECT_GT(loops, 0u);
}

TEST_F(Sleep, wfi_with_sleepdeep_is_refused_by_name) {
    start(6);
    ASSERT_EQ(s_.run_for(100'000), sim::Stop::Ended);
    EXPECT_EQ(s_.end().reason, sim::EndReason::Error);
    EXPECT_NE(s_.end().message.find("SLEEPDEEP"), std::string::npos) << s_.end().message;
    EXPECT_EQ(s_.end().pc, s_.address_of("wfi_deep"));
}

}  // namespace
