// A device written in the tests joins the simulated chip with one row of the board: the
// summary names its interrupt and its refused register, its line is taken, its pin recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../model/counter_device.h"
#include "sim_fixture.h"
#include "simulator.h"

TEST(SimBoard, a_test_device_row_gives_its_interrupt_name_refusal_and_pin_in_the_summary) {
    sim::Options o;
    o.board = chip::board::stm32f103();
    o.board.push_back(model_test::counter_row());
    sim::Simulator s(simtest::test_image("counter_board"), o);
    ASSERT_EQ(s.run_for_time(1'000'000), sim::Stop::Reached);  // 1 ms at 8 MHz: 8000 cycles
    const sim::Summary sum = s.summary();

    const auto exc = std::find_if(sum.exceptions.begin(), sum.exceptions.end(),
                                  [](const sim::ExceptionCount& e) { return e.number == 16 + 31; });
    ASSERT_NE(exc, sum.exceptions.end());
    EXPECT_EQ(exc->name, "CTR");
    EXPECT_GE(exc->count, 3u);  // after the start-up code, a wrap every 1000 cycles
    const std::string text = sim::format_summary(sum);
    EXPECT_NE(text.find("CTR"), std::string::npos) << text;
    EXPECT_EQ(sum.refused, 1u);
    ASSERT_FALSE(sum.model_reports.empty());
    EXPECT_NE(sum.model_reports[0].find("(CTR_SR): CTR_SR allows 32-bit accesses at 0x4000240c"),
              std::string::npos)
        << sum.model_reports[0];
    const auto pc0 = std::find_if(sum.pins.begin(), sum.pins.end(),
                                  [](const sim::PinStats& p) { return p.name == "PC0"; });
    ASSERT_NE(pc0, sum.pins.end());
    EXPECT_GE(pc0->edges, 2 * exc->count);  // high at each wrap, low when the handler clears WRAPF

    // The same image on the part alone: the line keeps its own name, the block is not there.
    sim::Simulator plain(simtest::test_image("counter_board"));
    ASSERT_EQ(plain.run_for_time(1'000'000), sim::Stop::Reached);
    EXPECT_EQ(plain.chip().exception_name(16 + 31), "I2C1_EV");
    EXPECT_EQ(sim::exception_name(16 + 31), "I2C1_EV");
    EXPECT_GE(plain.summary().refused, 3u);
}
