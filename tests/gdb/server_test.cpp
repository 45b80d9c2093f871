// The GDB server on the wire: raw packets to a fake target over loopback, and the replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace gdbtest {
namespace {

using gdb::Reg;
using gdb::rsp::frame;
using gdb::rsp::hex;
using gdb::rsp::hex_u32_le;

struct Case {
    std::string packet;
    std::string reply;
};

TEST_F(ServerTest, malformed_and_unknown_packets_get_the_replies_the_protocol_asks_for) {
    start();
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    const std::vector<Case> cases = {
        // Unknown: the empty reply.
        {"qNoSuchQuery", ""},
        {"vNoSuchPacket", ""},
        {"Y", ""},
        {"", ""},
        {"Z9,20000000,4", ""},
        {"qXfer:no-such-object:read::0,100", ""},
        // Malformed: E01.
        {"m", "E01"},
        {"m20000000", "E01"},
        {"mzz,4", "E01"},
        {"m20000000,0", "E01"},
        {"m123456789,4", "E01"},
        {"M20000000,4:0011", "E01"},
        {"M20000000,2:zzzz", "E01"},
        {"X20000000,4:ab", "E01"},
        {"X20000000,1:}", "E01"},
        {"g00", "E01"},
        {"G0011", "E01"},
        {"p17", "E01"},  // register 23 does not exist
        {"pzz", "E01"},
        {"P0=123", "E01"},
        {"P0", "E01"},
        {"Z0", "E01"},
        {"Z0,zz,2", "E01"},
        {"Z0,8000100,0", "E01"},  // a breakpoint's kind is its size: 2, 3 or 4
        {"Z1,8000100,5", "E01"},
        {"z0,8000100,ffffffff", "E01"},
        {"Z2,20000000,0", "E01"},
        {"Z2,ffffffff,2", "E01"},
        {"P10", "E01"},
        {"P17=00000000", "E01"},  // register 23 does not exist
        {"Pffffffff=00000000", "E01"},
        {"P1=0000000000", "E01"},
        {"m0,ffffffff", "E03"},  // shortened to a packet, and refused at 0
        {"cxyz", "E01"},
        {"vCont;q", "E01"},
        {"qXfer:features:read:other.xml:0,100", "E01"},
        {"qXfer:features:read:target.xml:0", "E01"},
        {"qRcmd,7", "E01"},
        {"vFlashErase:08000100,400", "E01"},  // not a whole page
        {"vFlashWrite:zz:ab", "E01"},
        // Refused by the target or outside the flash: E03.
        {"m30000000,4", "E03"},
        {"M08000000,2:0000", "E03"},  // a plain store to flash
        {"vFlashErase:20000000,400", "E03"},
        {"vFlashWrite:0800fffe:abcd", "E03"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.request(k.packet), k.reply) << "packet: " << k.packet;
    }
    // Still serving, with the target untouched.
    EXPECT_EQ(c.request("m20000000,4"), "00000000");
    EXPECT_EQ(c.request("p0f"), hex_u32_le(kResetPc));
}

TEST_F(ServerTest, bad_checksums_are_naked_oversize_packets_refused_and_the_next_one_answered) {
    gdb::ServerOptions options;
    options.io_timeout_ms = 200;  // for the packet that never ends
    start(options);
    RawClient c(port);

    const std::vector<std::string> naked = {
        "$?#00",           // wrong sum
        "$?#zz",           // not hex
        "$m20000000,4#6",  // cut short, then nothing: timed out
    };
    for (const auto& bytes : naked) {
        c.send_raw(bytes);
        EXPECT_EQ(c.read_byte(), '-') << bytes;
        EXPECT_EQ(c.read_byte(300), -1) << "no reply to " << bytes;
    }

    // Longer than PacketSize: acked (the checksum is right), then refused.
    const std::string huge = "M20000000,4000:" + std::string(2 * 0x4000, '1');
    EXPECT_EQ(c.request(huge), "E02");
    EXPECT_EQ(target.ram.at(0), 0);

    // Noise and stray acks between packets are ignored.
    c.send_raw("+++xyz\x03");
    EXPECT_EQ(c.request("?"), "T05thread:1;");

    // A NAK from the client: the server sends its last packet again.
    c.send_raw(frame("qC"));
    EXPECT_EQ(c.read_byte(), '+');
    c.ack = false;
    EXPECT_EQ(c.read_packet(), "QC1");
    c.send_raw("-");
    c.ack = true;
    EXPECT_EQ(c.read_packet(), "QC1");
}

TEST_F(ServerTest, registers_and_memory_read_and_write_through_the_target) {
    start();
    RawClient c(port);

    // 'g': 23 registers of 8 hex digits, pc and sp from the vector table.
    const std::string all = c.request("g");
    ASSERT_EQ(all.size(), gdb::kRegCount * 8);
    EXPECT_EQ(all.substr(13 * 8, 8), hex_u32_le(kResetSp));
    EXPECT_EQ(all.substr(15 * 8, 8), hex_u32_le(kResetPc));
    EXPECT_EQ(all.substr(16 * 8, 8), hex_u32_le(0x01000000));

    // 'P' then 'p', for a core and a system register; 'G' writes them all.
    EXPECT_EQ(c.request("P0=" + hex_u32_le(0x1234abcd)), "OK");
    EXPECT_EQ(c.request("P13=" + hex_u32_le(1)), "OK");  // primask
    EXPECT_EQ(c.request("p0"), hex_u32_le(0x1234abcd));
    EXPECT_EQ(target.regs[19], 1U);
    std::string g;
    for (std::uint32_t i = 0; i < gdb::kRegCount; ++i) g += hex_u32_le(0x100 + i);
    EXPECT_EQ(c.request("G" + g), "OK");
    EXPECT_EQ(c.request("g"), g);
    EXPECT_EQ(target.regs[22], 0x100U + 22);

    // 'M' and 'X' (with escaped bytes) to RAM and to a peripheral register; 'm' reads back.
    EXPECT_EQ(c.request("M20000100,4:deadbeef"), "OK");
    EXPECT_EQ(c.request("m20000100,4"), "deadbeef");
    const std::string escaped = std::string("}") + char('}' ^ 0x20) + "}" + char('#' ^ 0x20) + "}" +
                                char('$' ^ 0x20) + "}" + char('*' ^ 0x20);
    EXPECT_EQ(c.request("X20000200,4:" + escaped), "OK");
    EXPECT_EQ(c.request("m20000200,4"), "7d23242a");
    EXPECT_EQ(c.request("X20000200,0:"), "OK");  // the client's probe for X
    EXPECT_EQ(c.request("m40000810,2"), "1f00");
    EXPECT_EQ(c.request("M40000810,2:0300"), "OK");
    EXPECT_EQ(c.request("m40000810,2"), "0300");

    finish();
    EXPECT_EQ(target.word(0x20000100), 0xefbeaddeU);
    EXPECT_EQ(target.word(kTimerSr), 3U);
}

TEST_F(ServerTest, handshake_target_description_and_memory_map) {
    start();
    RawClient c(port);
    const std::string supported = c.request("qSupported:multiprocess+;swbreak+;hwbreak+");
    for (const char* f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+",
                          "swbreak+", "hwbreak+", "QStartNoAckMode+"}) {
        EXPECT_NE(supported.find(f), std::string::npos) << f << " in " << supported;
    }
    const std::vector<Case> cases = {
        {"!", "OK"},
        {"qC", "QC1"},
        {"qAttached", "1"},
        {"qOffsets", "Text=0;Data=0;Bss=0"},
        {"qSymbol::", "OK"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"T1", "OK"},
        {"T2", "E01"},
        {"vMustReplyEmpty", ""},
        {"vCont?", "vCont;c;C;s;S;t"},
        {"?", "T05thread:1;"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.request(k.packet), k.reply) << k.packet;

    // The description, read in small pieces, is the whole document.
    const auto read_doc = [&](const std::string& what) {
        std::string doc;
        for (int i = 0; i < 100; ++i) {
            const std::string r =
                c.request("qXfer:" + what + ":" + fmt::format("{:x}", doc.size()) + ",100");
            if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return "<bad: " + r + ">";
            doc += r.substr(1);
            if (r[0] == 'l') break;
        }
        return doc;
    };
    const std::string xml = read_doc("features:read:target.xml");
    EXPECT_EQ(xml, gdb::rsp::target_xml());
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
    for (std::size_t i = 0; i < gdb::kRegCount; ++i) {
        const auto name = gdb::reg_name(static_cast<Reg>(i));
        EXPECT_NE(xml.find(fmt::format("name=\"{}\" bitsize=\"32\" regnum=\"{}\"", name, i)),
                  std::string::npos)
            << name;
    }
    const std::string map = read_doc("memory-map:read:");
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"),
              std::string::npos)
        << map;
    EXPECT_NE(map.find("<property name=\"blocksize\">0x400</property>"), std::string::npos);
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/>"),
              std::string::npos);
    EXPECT_EQ(c.request("qXfer:features:read:target.xml:ffff,100"), "l");

    // No-ack mode: the OK is still acked, nothing after it.
    EXPECT_EQ(c.request("QStartNoAckMode"), "OK");
    c.ack = false;
    EXPECT_EQ(c.request("qC"), "QC1");
    EXPECT_EQ(c.read_byte(200), -1);
}

TEST_F(ServerTest, breakpoints_watchpoints_and_steps_stop_where_they_should) {
    start();
    RawClient c(port);
    c.request("qSupported:swbreak+;hwbreak+");
    const auto pc = [&] { return c.request("p0f"); };

    // Steps: 's' and vCont;s move pc by one instruction.
    EXPECT_EQ(c.request("s"), "T05thread:1;");
    EXPECT_EQ(pc(), hex_u32_le(kResetPc + 2));
    EXPECT_EQ(c.request("vCont;s:1;c"), "T05thread:1;");
    EXPECT_EQ(pc(), hex_u32_le(kResetPc + 4));

    // Software, then hardware breakpoint; continuing from a breakpoint goes on past it.
    EXPECT_EQ(c.request("Z0,8000110,2"), "OK");
    EXPECT_EQ(c.request("Z1,8000120,2"), "OK");
    EXPECT_EQ(c.request("c"), "T05swbreak:;thread:1;");
    EXPECT_EQ(pc(), hex_u32_le(0x08000110));
    EXPECT_EQ(c.request("vCont;c"), "T05hwbreak:;thread:1;");
    EXPECT_EQ(pc(), hex_u32_le(0x08000120));
    EXPECT_EQ(c.request("z0,8000110,2"), "OK");
    EXPECT_EQ(c.request("z1,8000120,2"), "OK");
    EXPECT_TRUE(target.breakpoints.empty());

    // Six hardware breakpoints, not seven; four watchpoints, not five.
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(c.request(fmt::format("Z1,{:x},2", 0x08000800 + 2 * i)), "OK");
    }
    EXPECT_EQ(c.request("Z1,8000900,2"), "E04");
    EXPECT_EQ(c.request("Z0,8000900,2"), "OK");  // software breakpoints are still there
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.request(fmt::format("Z3,{:x},4", 0x20000100 + 4 * i)), "OK");
    }
    EXPECT_EQ(c.request("Z2,20000200,4"), "E04");
    EXPECT_EQ(target.breakpoints.size(), 7U);
    EXPECT_EQ(target.watchpoints.size(), 4U);
    for (std::uint32_t i = 0; i < 6; ++i) c.request(fmt::format("z1,{:x},2", 0x08000800 + 2 * i));
    for (std::uint32_t i = 0; i < 4; ++i) c.request(fmt::format("z3,{:x},4", 0x20000100 + 4 * i));
    c.request("z0,8000900,2");
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watchpoints.empty());

    // Watchpoints on the counter: the stop names the kind and the address, the store is done.
    const std::vector<Case> watches = {
        {"Z2,20000010,4", "T05watch:20000010;thread:1;"},
        {"Z4,20000012,2", "T05awatch:20000012;thread:1;"},  // the word store overlaps it
    };
    for (const auto& w : watches) {
        EXPECT_EQ(c.request(w.packet), "OK");
        const std::uint32_t before = target.counter;
        EXPECT_EQ(c.request("c"), w.reply) << w.packet;
        EXPECT_EQ(pc(), hex_u32_le(kStoreAt + 2));
        EXPECT_EQ(c.request("m20000010,4"), hex_u32_le(before + 1));
        EXPECT_EQ(c.request("z" + w.packet.substr(1)), "OK");
    }
}

TEST_F(ServerTest, ctrl_c_halts_a_running_target_and_time_stands_still_while_halted) {
    gdb::ServerOptions options;
    options.slice_cycles = 1000;
    start(options);
    RawClient c(port);
    c.send_raw(frame("c"));
    EXPECT_EQ(c.read_byte(), '+');
    EXPECT_EQ(c.read_byte(100), -1);  // running: no stop yet
    c.send_raw("\x03");
    EXPECT_EQ(c.read_packet(), "T02thread:1;");
    std::string console;
    EXPECT_EQ(c.request_with_console("qRcmd," + hex("time"), console), "OK");
    const std::string at_halt = console;
    EXPECT_NE(at_halt.find("fake time: "), std::string::npos) << at_halt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    console.clear();
    c.request_with_console("qRcmd," + hex("time"), console);
    EXPECT_EQ(console, at_halt);
    finish();
    EXPECT_GT(target.slices, 1);
}

TEST_F(ServerTest, each_kind_of_stop_has_its_reply_and_console_line) {
    using gdb::StopInfo;
    using gdb::StopKind;
    struct StopCase {
        StopInfo stop;
        std::string console;
        std::string reply;
    };
    const std::vector<StopCase> cases = {
        {StopInfo::of(StopKind::Fault, "UsageFault (undefined instruction) at 0x08000200"),
         "Fault: UsageFault (undefined instruction) at 0x08000200\n", "T0bthread:1;"},
        {StopInfo::of(StopKind::Lockup, "HardFault in HardFault_Handler"),
         "Lockup: HardFault in HardFault_Handler\n", "T0bthread:1;"},
        {StopInfo::of(StopKind::HandlerSpin, "stopped in UsageFault_Handler at 0x08000210"),
         "stopped in UsageFault_Handler at 0x08000210\n", "T00thread:1;"},
        {StopInfo::of(StopKind::TimeLimit, "time limit: 600 ms"), "time limit: 600 ms\n",
         "T00thread:1;"},
        {StopInfo::of(StopKind::Interrupted), "", "T02thread:1;"},
        {StopInfo::watchpoint(0x40000810, 2, gdb::WatchKind::Read), "",
         "T05rwatch:40000810;thread:1;"},
    };
    start();
    RawClient c(port);
    for (const auto& k : cases) {
        target.scripted = k.stop;
        std::string console;
        EXPECT_EQ(c.request_with_console("c", console), k.reply) << k.console;
        EXPECT_EQ(console, k.console);
        EXPECT_EQ(c.request("?"), k.reply);
    }

    // A fault of the program itself.
    std::string console;
    c.request("!");
    EXPECT_EQ(c.request("P0f=" + hex_u32_le(kFaultAt)), "OK");
    EXPECT_EQ(c.request_with_console("c", console), "T0bthread:1;");
    EXPECT_EQ(console, "Fault: HardFault\n");

    console.clear();
    EXPECT_EQ(c.request("P0f=" + hex_u32_le(kExitAt)), "OK");
    EXPECT_EQ(c.request_with_console("c", console), "W03");
    EXPECT_EQ(console, "the end\n");
    EXPECT_EQ(c.request("?"), "W03");
    EXPECT_EQ(c.request("g"), "E05");
    EXPECT_EQ(c.request("c"), "E05");

    // 'run' brings it back, reset.
    EXPECT_EQ(c.request("vRun;"), "T05thread:1;");
    EXPECT_EQ(c.request("p0f"), hex_u32_le(kResetPc));
    EXPECT_EQ(target.resets, 1);
}

TEST_F(ServerTest, monitor_commands_answer_on_the_console) {
    const std::string kReset =
        "Reset: halted at the reset vector, pc 0x08000100\n(gdb shows the registers of before "
        "until the next stop, or after 'maintenance flush register-cache')\n";
    start();
    RawClient c(port);
    const std::vector<Case> cases = {
        {"summary", "fake summary: 0\n"},
        {"time", "fake time: 0 cycles\n"},
        {"reset halt", kReset},
        {" reset ", kReset},
        {"frobnicate", "unknown monitor command 'frobnicate' (try 'monitor help')\n"},
    };
    for (const auto& k : cases) {
        c.request("P0f=" + hex_u32_le(0x08000200));
        std::string console;
        EXPECT_EQ(c.request_with_console("qRcmd," + hex(k.packet), console), "OK") << k.packet;
        EXPECT_EQ(console, k.reply) << k.packet;
    }
    EXPECT_EQ(target.resets, 2);
    std::string help;
    c.request_with_console("qRcmd," + hex("help"), help);
    EXPECT_NE(help.find("monitor reset halt"), std::string::npos);
}

TEST_F(ServerTest, monitor_reset_forms_halt_resume_and_core_registers) {
    start();
    RawClient c(port);
    const std::vector<Case> cases = {
        {"halt", "halted at pc 0x08000200\n"},
        {"resume",
         "resume: gdb cannot be told of a run started by a monitor command; use "
         "'continue'\n"},
        {"reg pc", "pc (/32): 0x08000200\n"},
        {"reset init",
         "Reset: halted at the reset vector, pc 0x08000100\n(gdb shows the registers of before "
         "until the next stop, or after 'maintenance flush register-cache')\n"},
        {"reset run",
         "Reset: at the reset vector, pc 0x08000100; the run starts at gdb's "
         "'continue'\n"},
    };
    for (const auto& k : cases) {
        c.request("P0f=" + hex_u32_le(0x08000200));
        std::string console;
        EXPECT_EQ(c.request_with_console("qRcmd," + hex(k.packet), console), "OK") << k.packet;
        EXPECT_EQ(console, k.reply) << k.packet;
    }
    EXPECT_EQ(target.resets, 2);
    EXPECT_EQ(c.request("p0f"), hex_u32_le(kResetPc));  // halted where the reset left it
    std::string regs;
    c.request_with_console("qRcmd," + hex("reg"), regs);
    EXPECT_NE(regs.find("(15) pc (/32): 0x08000100\n"), std::string::npos) << regs;
    EXPECT_NE(regs.find("(22) control (/32): 0x00000000\n"), std::string::npos) << regs;
    std::string help;
    c.request_with_console("qRcmd," + hex("help"), help);
    for (const char* cmd :
         {"reset init", "reset run", "halt", "resume", "mdw", "mww", "reg BLOCK"}) {
        EXPECT_NE(help.find(cmd), std::string::npos) << cmd;
    }
}

TEST_F(ServerTest, monitor_mdw_and_mww_read_and_store_words) {
    start();
    RawClient c(port);
    const auto monitor = [&](const std::string& cmd) {
        std::string console;
        EXPECT_EQ(c.request_with_console("qRcmd," + hex(cmd), console), "OK") << cmd;
        return console;
    };
    EXPECT_EQ(monitor("mww 0x20000100 0xdeadbeef"), "");
    EXPECT_EQ(monitor("mww 0x20000104 305419896"), "");  // decimal: 0x12345678
    EXPECT_EQ(c.request("m20000100,8"), "efbeadde78563412");
    EXPECT_EQ(monitor("mdw 0x20000100"), "0x20000100: deadbeef\n");
    EXPECT_EQ(monitor("mdw 0x20000100 3"), "0x20000100: deadbeef 12345678 00000000\n");
    EXPECT_EQ(monitor("mdw 0x200000fc 9"),
              "0x200000fc: 00000000 deadbeef 12345678 00000000 00000000 00000000 00000000 "
              "00000000\n0x2000011c: 00000000\n");
    // The read of the fake's TIM4_SR, without side effects, as 'm' does.
    const int peeks = target.sr_peeks;
    EXPECT_EQ(monitor("mdw 0x40000810"), "0x40000810: 0000001f\n");
    EXPECT_EQ(target.sr_peeks, peeks + 1);
    const std::vector<Case> refused = {
        {"mdw 0x60000000 2", "mdw: cannot read 0x60000000: no memory or register there\n"},
        {"mdw 0x20004ffc 2",
         "0x20004ffc: 00000000\nmdw: cannot read 0x20005000: no memory or register there\n"},
        {"mww 0x08000000 1",
         "mww: cannot write 0x08000000: no RAM or register there (flash: use 'load')\n"},
        {"mdw", "usage: monitor mdw ADDR [COUNT] (ADDR in hex as 0x..., COUNT of words)\n"},
        {"mdw 0x2000zz00",
         "usage: monitor mdw ADDR [COUNT] (ADDR in hex as 0x..., COUNT of words)\n"},
        {"mdw 0xfffffffc 2", "mdw: 2 words from 0xfffffffc pass the end of the address space\n"},
        {"mww 0x20000000", "usage: monitor mww ADDR VALUE (numbers in hex as 0x..., or decimal)\n"},
    };
    for (const auto& k : refused) EXPECT_EQ(monitor(k.packet), k.reply) << k.packet;
}

TEST_F(ServerTest, monitor_reg_shows_a_block_its_fields_decoded_and_names_what_is_not_there) {
    start();
    RawClient c(port);
    const auto monitor = [&](const std::string& cmd) {
        std::string console;
        EXPECT_EQ(c.request_with_console("qRcmd," + hex(cmd), console), "OK") << cmd;
        return console;
    };
    EXPECT_EQ(monitor("mww 0x4000082c 65453"), "");  // the fake's TIM4 holds what is stored
    EXPECT_EQ(monitor("mww 0x40000828 109"), "");
    const std::string tim4 = monitor("reg TIM4");
    EXPECT_EQ(tim4.substr(0, tim4.find('\n')), "TIM4 at 0x40000800:");
    for (const char* line :
         {"\nTIM4_SR     0x0000001F  UIF=1 CC1IF=1 CC2IF=1 CC3IF=1 CC4IF=1 TIF=0 CC1OF=0 "
          "CC2OF=0 CC3OF=0 CC4OF=0\n",
          "\nTIM4_PSC    0x0000006D  PSC=109\n", "\nTIM4_ARR    0x0000FFAD  ARR=65453\n",
          "\nTIM4_EGR    (write-only)\n", "\nTIM4_DMAR   0x00000000  DMAB=0\n"}) {
        EXPECT_NE(tim4.find(line), std::string::npos) << line << tim4;
    }
    EXPECT_EQ(std::count(tim4.begin(), tim4.end(), '\n'), 1 + 18);  // TIM2-4 have 18 registers
    EXPECT_EQ(monitor("reg tim4_arr"), "TIM4_ARR  0x0000FFAD  ARR=65453\n");
    EXPECT_EQ(monitor("reg SPI1"),
              "SPI1 at 0x40013000: not modelled by the simulator, no register to show\n");
    EXPECT_EQ(monitor("reg USB_CAN_SRAM"),
              "USB_CAN_SRAM at 0x40006000: memory, no registers (read it with 'monitor mdw')\n");
    const std::string unknown = monitor("reg TIM9");
    EXPECT_EQ(unknown.substr(0, 60),
              "reg: no block or register 'TIM9' on this part; blocks: ESIG ");
    EXPECT_NE(unknown.find(" GPIOE "), std::string::npos);
}

TEST_F(ServerTest, flash_is_programmed_by_pages) {
    start();
    RawClient c(port);
    EXPECT_EQ(c.request("vFlashErase:08000400,800"), "OK");
    const std::string data = std::string("\x11\x22") + "}" + char('#' ^ 0x20);
    EXPECT_EQ(c.request("vFlashWrite:08000400:" + data), "OK");
    EXPECT_EQ(c.request("vFlashDone"), "OK");
    EXPECT_EQ(c.request("m080003fe,6"), "00bf112223ff");
    finish();
    ASSERT_EQ(target.erases.size(), 1U);
    EXPECT_EQ(target.erases[0], std::make_pair(0x08000400U, 0x800U));
    EXPECT_EQ(target.flash_dones, 1);
}

TEST_F(ServerTest, a_client_that_leaves_mid_run_halts_the_target_and_the_next_one_is_served) {
    gdb::ServerOptions options;
    options.slice_cycles = 1000;
    start(options);
    {
        RawClient first(port);
        first.send_raw(frame("c"));
        EXPECT_EQ(first.read_byte(), '+');
        // While it runs, a second client is turned away at once.
        RawClient second(port);
        ASSERT_TRUE(second.connected());
        EXPECT_EQ(second.read_byte(), -2);
    }
    RawClient next(port);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.request("?"), "T02thread:1;");
    const std::string pc = next.request("p0f");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(next.request("p0f"), pc);  // halted
    EXPECT_FALSE(end());

    // A client that vanishes while it is sent to: no crash, and the server goes on.
    next.send_raw(frame("qXfer:features:read:target.xml:0,3000"));
    next.close();
    RawClient last(port);
    EXPECT_EQ(last.request("qC"), "QC1");
}

// serve() returns right after the packet that ends the session, while the client is still
// connected, and the port is closed: the next client is refused rather than left unanswered.
TEST_F(ServerTest, detach_and_kill_end_serving_at_once_and_close_the_port) {
    struct EndCase {
        std::vector<std::string> before;  // packets first, each answered
        std::string packet;
        std::optional<std::string> reply;  // nullopt: none, the connection closes
        gdb::ServeEnd end;
    };
    const std::vector<EndCase> cases = {
        {{}, "D", "OK", gdb::ServeEnd::Detached},
        {{"!"}, "D", "OK", gdb::ServeEnd::Detached},
        {{}, "vKill;1", "OK", gdb::ServeEnd::Killed},
        {{"!"}, "vKill;1", "OK", gdb::ServeEnd::Killed},  // extended mode too
        {{}, "k", std::nullopt, gdb::ServeEnd::Killed},
        {{"!", "QStartNoAckMode"}, "k", std::nullopt, gdb::ServeEnd::Killed},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.packet + (k.before.empty() ? "" : " after " + k.before.back()));
        target = FakeTarget{};
        end_value = -1;
        start();
        RawClient c(port);
        for (const auto& b : k.before) {
            EXPECT_EQ(c.request(b), "OK");
            if (b == "QStartNoAckMode") c.ack = false;
        }
        if (k.reply) {
            EXPECT_EQ(c.request(k.packet), *k.reply);
        } else {
            c.send_raw(frame(k.packet));
            if (c.ack) {
                EXPECT_EQ(c.read_byte(), '+');
            }
        }
        EXPECT_EQ(c.read_byte(), -2);  // the server closes the connection
        ASSERT_TRUE(wait_for_end());
        EXPECT_EQ(end(), k.end);
        EXPECT_EQ(target.detaches, k.end == gdb::ServeEnd::Detached ? 1 : 0);
        EXPECT_EQ(target.kills, k.end == gdb::ServeEnd::Killed ? 1 : 0);
        RawClient late(port);
        EXPECT_FALSE(late.connected());
        finish();
    }
}

TEST_F(ServerTest, a_client_silent_after_connecting_is_dropped_and_the_next_one_served) {
    gdb::ServerOptions options;
    options.first_packet_timeout_ms = 200;
    start(options);
    // Silent, or sending only what is not a packet: acks, noise, a bad checksum.
    const std::vector<std::string> silences = {"", "+++xyz", "$?#00"};
    for (const auto& bytes : silences) {
        SCOPED_TRACE("sent: " + bytes);
        RawClient silent(port);
        ASSERT_TRUE(silent.connected());
        if (!bytes.empty()) silent.send_raw(bytes);
        // While it holds the slot, another client is turned away.
        RawClient other(port);
        EXPECT_EQ(other.read_byte(), -2);
        int c = 0;
        while ((c = silent.read_byte()) == '-') {
        }
        EXPECT_EQ(c, -2);  // dropped
    }
    RawClient next(port);
    EXPECT_EQ(next.request("qC"), "QC1");
    // Once it has sent a packet, a client may stay quiet as long as it likes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(next.request("?"), "T05thread:1;");
    EXPECT_FALSE(end());
}

// The packet handling fed from a buffer (as the fuzz target drives it): the same replies, and
// the state of the target carries over from one session to the next.
TEST_F(ServerTest, sessions_fed_from_a_buffer_answer_as_on_the_socket) {
    gdb::GdbServer server(target);
    auto r = server.feed(frame("qC") + "+" + frame("Z0,8000110,2") + "+" + frame("Z0,8000110,9") +
                         "+" + frame("P10=00000007") + "+" + frame("P17=00000000") + "+");
    EXPECT_EQ(r.sent, "+" + frame("QC1") + "+" + frame("OK") + "+" + frame("E01") + "+" +
                          frame("OK") + "+" + frame("E01"));
    EXPECT_EQ(r.end, std::nullopt);  // the client left: serve() would wait for the next one
    EXPECT_EQ(target.read_register(gdb::Reg::XPSR), 0x07000000U);  // little-endian
    EXPECT_TRUE(target.breakpoints.empty());                       // taken out when the client left

    r = server.feed(frame("vKill;1") + "+" + frame("?"));
    EXPECT_EQ(r.sent, "+" + frame("OK"));  // nothing read after the kill
    EXPECT_EQ(r.end, gdb::ServeEnd::Killed);
    r = server.feed(frame("?") + "+" + frame("g") + "+" + frame("D"));
    EXPECT_EQ(r.sent, "+" + frame("X09") + "+" + frame("E05") + "+" + frame("OK"));
    EXPECT_EQ(r.end, gdb::ServeEnd::Detached);
}

TEST_F(ServerTest, a_port_in_use_is_refused_with_a_clear_message) {
    start();
    gdb::GdbServer other(target);
    try {
        other.listen(port);
        FAIL() << "listen on a port in use succeeded";
    } catch (const gdb::ListenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("gdb server: port {} on 127.0.0.1 is in use", port));
    }
    // The first server is unaffected, and stop() ends it.
    RawClient c(port);
    EXPECT_EQ(c.request("qC"), "QC1");
    finish();
    EXPECT_EQ(end(), gdb::ServeEnd::Stopped);
}

}  // namespace
}  // namespace gdbtest
