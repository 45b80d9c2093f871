// A debugger's register writes reach the core as they are: an IT state in xPSR and a pc where
// nothing can be fetched, then `c`. The simulator (the sanitized build: any stray index ends
// it with a report) takes the BusFault the architecture gives, escalated to HardFault at reset
// (BUSFAULTENA clear), and stops there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"
#include "sim_process.h"
#include "simulator.h"

namespace gdbtest {
namespace {

std::string image() {
    return std::string(TEST_IMAGES_DIR) + "/fetch_faults.elf";
}

TEST(SimGdbFetch, it_state_and_pc_written_by_the_debugger_end_in_a_bus_fault_not_a_stray_index) {
    sim::Simulator reference(image(), sim::Options{.keep_log = false});
    const std::uint32_t handler = reference.address_of("HardFault_Handler");
    SimProcess sim({STM32SIM_PATH, image(), "--gdb", "0"});
    const auto port = sim.port();
    ASSERT_TRUE(port) << sim.output();
    {
        RawClient c(*port);
        ASSERT_TRUE(c.connected());
        // xPSR 0x07000000: T and ITSTATE 0x03 (EQ with Z clear: its condition fails)
        EXPECT_EQ(c.request("P10=00000007"), "OK");
        EXPECT_EQ(c.request("Pf=00000030"), "OK");  // pc 0x30000000: no memory there
        EXPECT_EQ(c.request("p10"), "00000007");
        std::string console;
        EXPECT_EQ(c.request_with_console("c", console), "T0bthread:1;");
        EXPECT_NE(console.find("instruction fetch from unmapped 0x30000000 (IBUSERR)"),
                  std::string::npos)
            << console;
        EXPECT_EQ(c.request("p0f"), gdb::rsp::hex_u32_le(handler));
        EXPECT_EQ(c.request("mE000ED28,4"), gdb::rsp::hex_u32_le(0x100));       // CFSR: IBUSERR
        EXPECT_EQ(c.request("mE000ED2C,4"), gdb::rsp::hex_u32_le(0x40000000));  // HFSR: FORCED
        // The frame: the return address 0x30000000 and the IT state, as written
        const std::string sp = c.request("pd");
        ASSERT_EQ(sp.size(), 8u) << sp;
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | static_cast<std::uint32_t>(std::stoul(sp.substr(2 * i, 2), nullptr, 16));
        }
        EXPECT_EQ(c.request(fmt::format("m{:x},8", v + 24)),
                  gdb::rsp::hex_u32_le(0x30000000) + gdb::rsp::hex_u32_le(0x07000000));
        c.send_raw(gdb::rsp::frame("k"));
    }
    const auto code = sim.wait();
    ASSERT_TRUE(code) << sim.output();
    EXPECT_EQ(sim.output().find("Sanitizer"), std::string::npos) << sim.output();
    EXPECT_EQ(sim.output().find("runtime error"), std::string::npos) << sim.output();
    EXPECT_NE(
        sim.output().find("(instruction fetch from unmapped 0x30000000 (IBUSERR)) at UNMAPPED "
                          "(0x30000000), cycle 0, escalated to HardFault"),
        std::string::npos)
        << sim.output();
}

}  // namespace
}  // namespace gdbtest
