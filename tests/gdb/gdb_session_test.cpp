// gdb-multiarch in batch mode against the server on the fake target: the answers a user sees.
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "../image/elf_file.h"
#include "gdb_batch.h"
#include "server_fixture.h"

namespace gdbtest {
namespace {

// The entry point of an ELF file (e_entry: the Thumb bit set).
std::uint32_t elf_entry(const std::string& path) {
    Elf32_Ehdr h{};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&h), sizeof h);
    return h.e_entry;
}

class GdbSession : public ServerTest {
protected:
    std::string run_gdb(const std::string& script_body) {
        return gdbtest::run_gdb(port, script_body, ::testing::TempDir());
    }
};

TEST_F(GdbSession, registers_memory_steps_breakpoints_watchpoints_monitor_and_kill) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    start();
    const std::string out = run_gdb(R"(echo @regs\n
info registers
echo @sys\n
p/x $primask
p/x $msp
echo @mem\n
x/2xw 0x08000000
x/xh 0x40000810
x/xh 0x40000810
echo @setreg\n
set $r0 = 0x1234abcd
set $basepri = 0x20
p/x $r0
echo @setmem\n
set *(unsigned int *)0x20000100 = 0xcafef00d
x/xw 0x20000100
echo @stepi\n
stepi
p/x $pc
p/x $r0
p/x $basepri
echo @break\n
break *0x08000120
continue
p/x $pc
echo @watch\n
delete
watch *(unsigned int *)0x20000010
continue
echo @monitor\n
monitor time
monitor reset halt
maintenance flush register-cache
p/x $pc
echo @kill\n
kill
)");
    SCOPED_TRACE(out);
    auto s = sections(out);
    EXPECT_NE(s["regs"].find("pc             0x8000100"), std::string::npos);
    EXPECT_NE(s["regs"].find("sp             0x20005000"), std::string::npos);
    EXPECT_NE(s["regs"].find("xpsr           0x1000000"), std::string::npos);
    EXPECT_NE(s["sys"].find("$1 = 0x0"), std::string::npos);
    EXPECT_NE(s["sys"].find("$2 = 0x20005000"), std::string::npos);
    EXPECT_NE(s["mem"].find("0x8000000:\t0x20005000\t0x08000101"), std::string::npos);
    EXPECT_NE(s["mem"].find("0x40000810:\t0x001f\n0x40000810:\t0x001f"), std::string::npos);
    EXPECT_NE(s["setreg"].find("= 0x1234abcd"), std::string::npos);
    EXPECT_NE(s["setmem"].find("0x20000100:\t0xcafef00d"), std::string::npos);
    EXPECT_NE(s["stepi"].find("$4 = 0x8000102\n$5 = 0x1234abcd\n$6 = 0x20\n"), std::string::npos);
    EXPECT_NE(s["break"].find("Breakpoint 1, 0x08000120"), std::string::npos);
    EXPECT_NE(s["break"].find("$7 = 0x8000120"), std::string::npos);
    EXPECT_NE(s["watch"].find("Old value = 0\nNew value = 1"), std::string::npos);
    EXPECT_NE(s["monitor"].find("fake time: "), std::string::npos);
    EXPECT_NE(s["monitor"].find("Reset: halted at the reset vector"), std::string::npos);
    EXPECT_NE(s["monitor"].find("$8 = 0x8000100"), std::string::npos);
    EXPECT_NE(s["kill"].find("killed"), std::string::npos);

    ASSERT_TRUE(wait_for_end(10000));
    EXPECT_EQ(end(), gdb::ServeEnd::Killed);
    EXPECT_EQ(target.sr_peeks, 2);  // each x/ of the register reached the target
    EXPECT_EQ(target.word(0x20000100), 0xcafef00dU);
    EXPECT_EQ(target.counter, 1U);
    EXPECT_EQ(target.kills, 1);
}

TEST_F(GdbSession, ctrl_c_interrupts_continue) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    std::atomic<int> slices = 0;
    target.slices_seen = &slices;
    start();
    // The Ctrl-C (SIGINT to gdb) comes once the target runs the continue, whatever the machine's
    // load: sent at a fixed time, it could reach gdb while it still set up the continue, and gdb
    // then gave up the connection.
    std::atomic<bool> done = false;
    std::thread interrupter([&] {
        for (int i = 0; i < 6000 && !done && slices < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) {
            gdbtest::run_command(fmt::format(
                "pkill -INT -f '^gdb-multiarch .*gdb_batch_{}_{}[.]gdb'", ::getpid(), port));
        }
    });
    const std::string out = gdbtest::run_gdb(port, R"(echo @run\n
continue
echo @after\n
p/x $pc
kill
)",
                                             ::testing::TempDir(), 90);
    done = true;
    interrupter.join();
    SCOPED_TRACE(out);
    auto s = sections(out);
    EXPECT_NE(s["run"].find("Program received signal SIGINT, Interrupt."), std::string::npos);
    EXPECT_EQ(s["after"].find("$1 = 0x8000100\n"), std::string::npos);  // it ran
    EXPECT_NE(s["after"].find("$1 = 0x8"), std::string::npos);
    ASSERT_TRUE(wait_for_end(10000));
    EXPECT_GT(target.slices, 1);
    EXPECT_EQ(target.kills, 1);
}

TEST_F(GdbSession, load_writes_the_image_into_flash_and_continue_reaches_main) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string elf = TEST_IMAGES_DIR "/busy_loop.elf";
    const fwtest::ElfFile image(elf);
    const std::uint32_t entry = elf_entry(elf);
    start();
    const std::string out = run_gdb(fmt::format(R"(file {}
monitor reset halt
echo @load\n
load
echo @compare\n
compare-sections
echo @pc\n
p/x $pc
echo @main\n
break main
continue
echo @kill\n
kill
)",
                                                elf));
    SCOPED_TRACE(out);
    auto s = sections(out);
    EXPECT_NE(s["load"].find("Loading section .text"), std::string::npos);
    EXPECT_NE(s["load"].find(fmt::format("Start address {:#010x}", entry & ~1U)),
              std::string::npos);
    EXPECT_EQ(s["compare"].find("MIS-MATCHED"), std::string::npos);
    EXPECT_NE(s["compare"].find("matched"), std::string::npos);
    EXPECT_NE(s["pc"].find(fmt::format("= {:#x}", entry & ~1U)), std::string::npos);
    EXPECT_NE(s["main"].find("Breakpoint 1, main ()"), std::string::npos);

    ASSERT_TRUE(wait_for_end(10000));
    ASSERT_FALSE(target.erases.empty());
    EXPECT_EQ(target.erases.front().first, kFlash);
    EXPECT_EQ(target.flash_dones, 1);
    for (const char* section : {"RESET", ".text"}) {
        const auto sec = image.section(section);
        ASSERT_TRUE(sec) << section;
        for (std::uint32_t a = sec->addr; a + 4 <= sec->addr + sec->size; a += 4) {
            ASSERT_EQ(target.word(a), image.word(section, a)) << section << " at " << a;
        }
    }
    EXPECT_EQ(target.pc(), image.symbol("main")->value & ~1U);
}

}  // namespace
}  // namespace gdbtest
