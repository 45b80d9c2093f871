// The serial lines under the GDB server: while a debugger runs the firmware, the bytes given to
// --uart-in reach its receiver and what it sends comes out on stdout.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"
#include "sim_process.h"

namespace gdbtest {
namespace {

TEST(SimGdbUart, a_line_is_echoed_while_a_debugger_runs_the_firmware) {
    SimProcess sim({STM32SIM_PATH, TEST_IMAGES_DIR "/uart_echo.elf", "--gdb", "0", "--time", "10ms",
                    "--uart", "USART1", "--uart-in", "USART1=text:via gdb\\n"});
    const auto port = sim.port();
    ASSERT_TRUE(port) << sim.output();
    {
        RawClient c(*port);
        ASSERT_TRUE(c.connected());
        std::string console;
        // continue: the run goes on under the debugger until --time, where it stops (no signal);
        // the echo is done by then, and the detach leaves nothing more to run
        const std::string stop = c.request_with_console("c", console);
        EXPECT_EQ(stop, "T00thread:1;");
        EXPECT_EQ(c.request("D"), "OK");
    }
    EXPECT_EQ(sim.wait(), 0) << sim.output();
    EXPECT_NE(sim.output().find("via gdb\n---- end of USART1 ----\nimage    "), std::string::npos)
        << sim.output();
    EXPECT_NE(sim.output().find("USART1 8 bytes sent; 8 received, 0 lost, 0 still to come"),
              std::string::npos)
        << sim.output();
}

}  // namespace
}  // namespace gdbtest
