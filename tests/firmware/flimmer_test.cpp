// Flimmer on its real image: the blink timing to the core cycle, PB1's levels, FlagCligno.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "simulator.h"
#include "stm32f103.h"

namespace {

using chip::Level;
using chip::Pin;
using chip::Port;

constexpr std::uint64_t kFirstUpdate = 65454;     // (ARR + 1) steps at the prescaler of reset
constexpr std::uint64_t kUpdatePeriod = 7199940;  // (PSC + 1) x (ARR + 1) = 110 x 65454
// From a TIM4 update to the first instruction of timer_callback, with the core idling in main's
// loop: 12 cycles of exception entry, then 21 cycles of TIM4_IRQHandler (its test of UIF and UIE,
// the clearing store of TIM4_SR, the load of the callback and the branch to it), as the
// simulator's Cortex-M3 cycle model counts them at zero wait states; and the 2 wait states of
// the flash, 4 times: the fetch of the handler's first instruction, its two literal loads
// (TIM4's base, the callback's address) and the fetch at the callback after BX.
constexpr std::uint64_t kCallbackLatency = 12 + 21 + 4 * 2;
// From timer_callback's first instruction to its store into GPIOB_BSRR on the setting path: the
// literal and the load of FlagCligno, the compare, the untaken branch, the store of 0, B.W to
// GPIOB_Set (2 wait states), then its compare, IT, MOV, literal load (2 wait states), shift.
constexpr std::uint64_t kSetStore = 24;

constexpr Pin kPB1{Port::B, 1};

class FlimmerTest : public ::testing::Test {
protected:
    FlimmerTest() : sim_(fwtest::image_path("Flimmer")) {
        flag_ = sim_.address_of("FlagCligno");
        sim_.add_breakpoint(
            sim_.address_of("timer_callback"),
            [this](std::uint32_t, std::uint64_t cycle) { entries_.push_back(cycle); });
    }

    std::uint64_t counter_start() const { return fwtest::counter_start(sim_); }

    // Runs until callback n (from 1) has returned to the idle loop, and not into callback n + 1:
    // steps of a quarter period hold one callback at most, and the callback takes far less.
    void run_past_callback(std::size_t n) {
        while (entries_.size() < n && !sim_.ended()) {
            sim_.run_for(kUpdatePeriod / 4);
        }
        sim_.run_for(1000);
        ASSERT_FALSE(sim_.ended()) << sim_.end().message;
        ASSERT_EQ(entries_.size(), n);
        ASSERT_FALSE(sim_.in_handler());
    }

    std::uint32_t flag() const { return sim_.read_u32(flag_); }

    sim::Simulator sim_;
    std::uint32_t flag_ = 0;
    std::vector<std::uint64_t> entries_;  // cycle of each entry into timer_callback
};

TEST_F(FlimmerTest, callback_n_enters_at_its_update_plus_a_constant_latency) {
    run_past_callback(21);
    const std::uint64_t start = counter_start();
    for (std::size_t n = 1; n <= 21; ++n) {
        const std::uint64_t update = start + kFirstUpdate + (n - 1) * kUpdatePeriod;
        EXPECT_EQ(entries_[n - 1], update + kCallbackLatency) << "callback " << n;
    }
}

TEST_F(FlimmerTest, pb1_is_a_square_wave_of_14399880_cycles_from_the_second_callback_on) {
    run_past_callback(42);  // 20 full periods after the first rising edge
    std::vector<chip::PinEdge> driven;
    for (const chip::PinEdge& e : sim_.chip().edges()) {
        EXPECT_EQ(e.pin.port == Port::B ? e.pin.n : 1, 1) << "another pin of port B moved";
        if (e.pin == kPB1 && e.level != Level::Z) {
            driven.push_back(e);
        }
    }
    // configured low (from floating) before the first update; callback 1 leaves it low
    ASSERT_GE(driven.size(), 42u);
    EXPECT_EQ(driven[0].level, Level::Low);
    EXPECT_LT(driven[0].cycle, counter_start() + kFirstUpdate);
    // the first visible edge rises at callback 2, whose update comes 100.908 ms after the
    // counter starts, at 72 MHz
    ASSERT_EQ(driven[1].level, Level::High);
    EXPECT_EQ(driven[1].cycle, entries_[1] + kSetStore);
    const std::uint64_t update2 = counter_start() + kFirstUpdate + kUpdatePeriod;
    EXPECT_EQ(driven[1].cycle, update2 + kCallbackLatency + kSetStore);
    EXPECT_NEAR(static_cast<double>(update2 - counter_start()) / 72e3, 100.908, 0.001);
    // From then on it changes at each callback. The callbacks come 7199940 cycles apart; the
    // store that drives the pin comes 4 cycles later on the clearing path (its branch is taken:
    // the refill and the 2 wait states of the fetch at its target), so the high half lasts 4
    // cycles more than the low half.
    for (std::size_t k = 2; k < driven.size(); ++k) {
        EXPECT_NE(driven[k].level, driven[k - 1].level) << "edge " << k;
        const std::uint64_t half = driven[k].cycle - driven[k - 1].cycle;
        EXPECT_EQ(half, driven[k].level == Level::Low ? kUpdatePeriod + 4 : kUpdatePeriod - 4)
            << "edge " << k;
    }
    // rising edge to rising edge, exactly, with no drift over 20 periods
    for (std::size_t j = 1; j <= 20; ++j) {
        EXPECT_EQ(driven[2 * j + 1].cycle - driven[1].cycle, j * 14399880u) << "period " << j;
    }
}

TEST_F(FlimmerTest, flag_and_pin_follow_odd_and_even_callbacks) {
    for (std::size_t n = 1; n <= 6; ++n) {
        run_past_callback(n);
        const bool odd = n % 2 == 1;
        EXPECT_EQ(flag(), odd ? 1u : 0u) << "after callback " << n;
        EXPECT_EQ(sim_.chip().pin(kPB1), odd ? Level::Low : Level::High) << "after callback " << n;
    }
}

TEST_F(FlimmerTest, a_flag_preset_to_5_is_taken_like_0) {
    run_past_callback(1);
    ASSERT_EQ(flag(), 1u);  // the next callback would drive PB1 high
    sim_.write_u32(flag_, 5);
    sim_.chip().clear_log();
    run_past_callback(2);
    EXPECT_EQ(flag(), 1u);
    EXPECT_EQ(sim_.chip().pin(kPB1), Level::Low);
    // it drove the pin low through BRR, and never through BSRR
    bool brr = false;
    for (const chip::Access& a : sim_.chip().log()) {
        EXPECT_NE(a.addr, stm32::GPIOB_BASE + stm32::GPIO_BSRR);
        brr |= a.addr == stm32::GPIOB_BASE + stm32::GPIO_BRR && a.value == 0x2;
    }
    EXPECT_TRUE(brr);
}

TEST_F(FlimmerTest, ram_holds_the_flag_then_padding_then_the_stack) {
    EXPECT_EQ(flag_, 0x200000A0u);
    EXPECT_EQ(sim_.address_of("__initial_sp"), 0x200004A8u);
    EXPECT_EQ(sim_.image().initial_sp(), 0x200004A8u);
}

}  // namespace
