// The Pulse example on its real image: TIM2 channel 1 set up as an input capture with its
// interrupt, and the measurement published by main once a pulse has ended.

#include <gtest/gtest.h>

#include <string>

#include "firmware_fixture.h"
#include "nvic.h"
#include "simulator.h"
#include "stm32f103.h"
#include "timer.h"

namespace {

using namespace stm32;

constexpr std::uint32_t kTim2Egr = TIM2_BASE + 0x14;
constexpr std::uint16_t kCc1g = 1u << 1;  // TIM2_EGR CC1G: a capture event on channel 1

class PulseTest : public ::testing::Test {
protected:
    PulseTest() : sim_(fwtest::image_path("Pulse")) {}

    std::uint32_t measured() const { return sim_.read_u32(sim_.address_of("DureePulseMicroSec")); }

    // A capture of channel 1 at cycle `at`, made by software through TIM2_EGR: the counter is
    // latched into TIM2_CCR1 and CC1IF set, as an edge on PA0 would.
    void capture_at(std::uint64_t at) {
        ASSERT_EQ(sim_.run_until(at), sim::Stop::Reached) << sim_.end().message;
        sim_.chip().advance(sim_.cycles());
        sim_.chip().write(kTim2Egr, 2, kCc1g);
    }

    sim::Simulator sim_;
};

// The clock start-up (2 ms of HSE, 200 us of PLL lock) comes before main's set-up: 5 ms in, the
// timer is set up and past its first, undivided period.
constexpr double kSetUpDone = 5e6;  // ns

TEST_F(PulseTest, main_sets_tim2_channel_1_up_as_a_rising_edge_capture_with_its_interrupt) {
    ASSERT_EQ(sim_.run_for_time(kSetUpDone), sim::Stop::Reached) << sim_.end().message;
    const chip::Chip& c = sim_.chip();
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_PSC), 287u);
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_ARR), 65534u);
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_CR1), 0x0011u);    // counting down
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_CCMR1), 0x0001u);  // CC1S 01: TI1, no filter or prescaler
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_CCER), 0x0001u);   // CC1E, rising edge
    EXPECT_EQ(c.peek(TIM2_BASE + TIM_DIER), 0x0002u);   // CC1IE alone
    EXPECT_NE(c.device<chip::Nvic>().enabled() & (1ull << TIM2_IRQn), 0u);
    EXPECT_EQ(c.device<chip::Nvic>().priority(TIM2_IRQn), 0x20u);
    EXPECT_EQ(sim_.read_u32(sim_.address_of("Enable_Fct_IT_Compare_Match_TIM2_Voie1")) & 0xFF, 1u);
    EXPECT_TRUE(c.reports().empty());
}

TEST_F(PulseTest, no_edge_leaves_the_measurement_at_0) {
    ASSERT_EQ(sim_.run_for_time(50e6), sim::Stop::Reached) << sim_.end().message;
    EXPECT_EQ(measured(), 0u);
    EXPECT_FALSE(sim_.ended());
}

TEST_F(PulseTest, captures_1500_us_apart_publish_1500_us_within_a_period_and_across_a_reload) {
    constexpr std::uint64_t kUs = 72;  // cycles
    ASSERT_EQ(sim_.run_for_time(kSetUpDone), sim::Stop::Reached);
    const std::uint64_t reload = sim_.chip().device<chip::Timer>(2).next_update();
    const std::uint64_t period = 65535 * 4 * kUs;  // a tick is 4 us
    // 5 ms after a reload, far from the next; then 700 us before the next reload, 800 us after
    const std::uint64_t starts[] = {reload + 5'000 * kUs, reload + period - 700 * kUs};
    const std::uint32_t date_t2 = sim_.address_of("Date_T2");
    for (std::uint64_t start : starts) {
        sim_.write_u32(sim_.address_of("DureePulseMicroSec"), 0);  // each pulse publishes anew
        capture_at(start);
        capture_at(start + 1500 * kUs);
        ASSERT_EQ(sim_.run_for(1'000 * kUs), sim::Stop::Reached);
        EXPECT_EQ(measured(), 1500u) << "pulse at cycle " << start;
    }
    // the second pulse's date: the counter 700 us (175 ticks) before it reached 0 and reloaded
    EXPECT_NEAR(static_cast<int>(sim_.read_u32(date_t2) & 0xFFFF), 175, 1);
    EXPECT_TRUE(sim_.chip().reports().empty());
}

}  // namespace
