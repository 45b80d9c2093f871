// Both images from reset into main and through the clock set-up, on the real binaries.

#include <gtest/gtest.h>

#include <string>

#include "clock_steps.h"
#include "simulator.h"
#include "stm32f103.h"

using namespace fwtest;

namespace {

class BootTest : public ::testing::TestWithParam<std::string> {
protected:
    BootTest() : sim_(std::string(FIRMWARE_DIR) + "/" + GetParam() + ".elf") {}
    sim::Simulator sim_;
};

TEST_P(BootTest, main_configures_the_clock_in_its_fifteen_steps_with_their_widths) {
    ASSERT_EQ(sim_.run_until_pc("main", 10'000), sim::Stop::Reached);
    sim_.chip().clear_log();
    // CLOCK_Configure is main's first call: its accesses end before the first timer access.
    ASSERT_EQ(sim_.run_until_pc("Timer_1234_Init_ff", 100'000), sim::Stop::Reached);
    EXPECT_EQ(departure(unstamped(sim_.chip().log()), clock_configure_steps()), "");

    const chip::ClockTree t = sim_.chip().clocks();
    EXPECT_EQ(t.sysclk, 72'000'000u);
    EXPECT_EQ(t.hclk, 72'000'000u);
    EXPECT_EQ(t.pclk1, 36'000'000u);
    EXPECT_EQ(t.timclk_apb1, 72'000'000u);
    EXPECT_TRUE(sim_.chip().reports().empty());
}

TEST_P(BootTest, without_a_crystal_the_image_stops_in_the_hserdy_wait) {
    sim::Simulator sim(std::string(FIRMWARE_DIR) + "/" + GetParam() + ".elf",
                       sim::Options{.crystal = false});
    EXPECT_EQ(sim.run_for(10'000'000), sim::Stop::Ended);
    EXPECT_EQ(sim.end().reason, sim::EndReason::Stall);
    EXPECT_NE(sim.end().message.find("HSERDY"), std::string::npos) << sim.end().message;
    EXPECT_NE(sim.exit_code(), sim::kExitOk);
}

INSTANTIATE_TEST_SUITE_P(Images, BootTest, ::testing::Values("Tintelle", "Flimmer"),
                         [](const auto& info) { return info.param; });

}  // namespace
