// The GDB server of stm32sim itself: gdb-multiarch in batch mode against the simulator running
// Tintelle, and raw packets straight to its port. The values gdb must show come from the same
// image run in-process to the same points.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gdb_batch.h"
#include "server_fixture.h"
#include "sim_process.h"
#include "simulator.h"

namespace gdbtest {
namespace {

constexpr std::uint32_t kTim4Sr = 0x40000810;

std::string tintelle() {
    return std::string(FIRMWARE_DIR) + "/Tintelle.elf";
}

std::string le_hex(std::uint32_t v) {
    return gdb::rsp::hex_u32_le(v);
}

// Every match of a regex's first group in text, in order.
std::vector<std::string> all_of(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// What gdb must see, from Tintelle run in-process: TIM4_SR at the third entry of CallbackSon,
// and SortieSon once the third call has stored it (at the fourth entry).
struct Expected {
    std::uint32_t callback, main, reset_pc;
    std::uint16_t tim4_sr_third;
    std::uint16_t sortie_after_third;
};

Expected expected() {
    sim::Simulator s(tintelle(), sim::Options{.keep_log = false});
    Expected e{};
    e.callback = s.address_of("CallbackSon");
    e.main = s.address_of("main");
    e.reset_pc = s.pc();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.run_until_pc(e.callback, 10'000'000), sim::Stop::Reached);
    }
    e.tim4_sr_third = static_cast<std::uint16_t>(s.chip().peek(kTim4Sr));
    EXPECT_EQ(s.run_until_pc(e.callback, 10'000'000), sim::Stop::Reached);
    const auto b = s.read_memory(s.address_of("SortieSon"), 2);
    e.sortie_after_third = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return e;
}

class SimGdb : public ::testing::Test {
protected:
    // stm32sim on Tintelle (or image) with --gdb 0, and the port it printed.
    std::uint16_t start(const std::vector<std::string>& extra = {},
                        const std::string& image = tintelle()) {
        std::vector<std::string> args = {STM32SIM_PATH, image, "--gdb", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
        const auto p = sim->port();
        EXPECT_TRUE(p) << sim->output();
        return p.value_or(0);
    }
    std::unique_ptr<SimProcess> sim;
};

TEST_F(SimGdb, a_session_on_tintelle_breaks_reads_steps_watches_writes_reloads_and_kills) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const Expected e = expected();
    const std::uint16_t port = start();
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, fmt::format("file {}\n", tintelle()) + R"(
break CallbackSon
echo @stop1\n
continue
p SortieSon
p index
echo @stop2\n
continue
p SortieSon
p index
echo @stop3\n
continue
p SortieSon
p index
echo @tim4\n
x/1hx 0x40000810
x/1hx 0x40000810
monitor time
monitor time
echo @stepi\n
p/x $pc
stepi
p/x $pc
echo @watch\n
watch SortieSon
continue
echo @setreg\n
set $r7 = 0x5a5aa5a5
p/x $r7
echo @load\n
delete
monitor reset halt
load
tbreak main
continue
p/x $pc
echo @kill\n
kill
)",
                                    ::testing::TempDir());
    SCOPED_TRACE(out);
    auto s = sections(out);

    // (1), (2): three stops at CallbackSon, SortieSon and index read at each.
    EXPECT_NE(s["stop1"].find("Breakpoint 1, CallbackSon"), std::string::npos);
    EXPECT_NE(s["stop1"].find("$1 = 0\n$2 = 0\n"), std::string::npos);
    EXPECT_NE(s["stop2"].find("Breakpoint 1, CallbackSon"), std::string::npos);
    EXPECT_NE(s["stop2"].find("$3 = 283\n$4 = 2\n"), std::string::npos);
    EXPECT_NE(s["stop3"].find("Breakpoint 1, CallbackSon"), std::string::npos);
    EXPECT_NE(s["stop3"].find("$5 = 586\n$6 = 4\n"), std::string::npos);

    // (3): TIM4_SR twice, the same value, the one the chip holds there; time stands still.
    const auto sr = all_of(s["tim4"], "0x40000810:\\t0x([0-9a-f]{4})\n");
    ASSERT_EQ(sr.size(), 2U);
    EXPECT_EQ(sr[0], fmt::format("{:04x}", e.tim4_sr_third));
    EXPECT_EQ(sr[1], sr[0]);
    const auto times = all_of(s["tim4"], "(simulated time .*)\n");
    ASSERT_EQ(times.size(), 2U);
    EXPECT_EQ(times[1], times[0]);

    // (4): one stepi moves pc from the breakpoint.
    const auto pcs = all_of(s["stepi"], "= (0x[0-9a-f]+)\n");
    ASSERT_EQ(pcs.size(), 2U);
    EXPECT_EQ(std::stoul(pcs[0], nullptr, 16), e.callback);
    EXPECT_NE(pcs[1], pcs[0]);

    // (5): the watchpoint stops in CallbackSon, right after its store, with the new value.
    EXPECT_NE(s["watch"].find("Hardware watchpoint 2: SortieSon"), std::string::npos);
    EXPECT_NE(s["watch"].find(fmt::format("Old value = 586\nNew value = {}\nCallbackSon ()",
                                          e.sortie_after_third)),
              std::string::npos);

    // (6): a register written and read back.
    EXPECT_NE(s["setreg"].find("= 0x5a5aa5a5\n"), std::string::npos);

    // (7): reset, load through the server, and on to main.
    EXPECT_NE(s["load"].find("Reset: halted at the reset vector"), std::string::npos);
    EXPECT_NE(s["load"].find(fmt::format("Start address {:#010x}", e.reset_pc)), std::string::npos);
    EXPECT_NE(s["load"].find("Temporary breakpoint 3, main ()"), std::string::npos);
    EXPECT_NE(s["load"].find(fmt::format("= {:#x}\n", e.main)), std::string::npos);

    // (8): killed; the simulator then ends where it was, interrupted, with its summary.
    EXPECT_NE(s["kill"].find("killed"), std::string::npos);
    EXPECT_EQ(sim->wait(), 7) << sim->output();
    EXPECT_NE(sim->output().find("end      killed from the debugger: ran "), std::string::npos)
        << sim->output();
}

// The monitor commands of a board's debug server, on Flimmer halted in its TIM4 callback: the
// timer's registers decoded (the values from Flimmer run in-process to the same point), words
// stored and read back, names that are not there, and a reset to the reset vector.
TEST_F(SimGdb, monitor_on_flimmer_decodes_tim4_stores_and_reads_words_and_resets) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string flimmer = std::string(FIRMWARE_DIR) + "/Flimmer.elf";
    sim::Simulator ref(flimmer, sim::Options{.keep_log = false});
    const std::uint32_t reset_pc = ref.pc();
    ASSERT_EQ(ref.run_until_pc("timer_callback", 20'000'000), sim::Stop::Reached);
    const std::uint32_t psc = ref.chip().peek(0x40000828);
    const std::uint32_t arr = ref.chip().peek(0x4000082C);
    const std::uint32_t sr = ref.chip().peek(0x40000810);
    EXPECT_EQ(psc, 109U);  // as Flimmer sets them for its 100 ms period
    EXPECT_EQ(arr, 65453U);

    const std::uint16_t port = start({}, flimmer);
    ASSERT_NE(port, 0);
    const std::string out = run_gdb(port, fmt::format("file {}\n", flimmer) + R"(
break timer_callback
continue
echo @tim4\n
monitor reg TIM4
echo @words\n
monitor mww 0x20002000 0xa5a55a5a
monitor mdw 0x20002000 2
x/1wx 0x20002000
echo @absent\n
monitor reg TIM9
monitor reg SPI1
echo @reset\n
monitor reset init
monitor reg pc
maintenance flush register-cache
p/x $pc
kill
)",
                                    ::testing::TempDir());
    SCOPED_TRACE(out);
    auto s = sections(out);
    const std::string& tim4 = s["tim4"];
    EXPECT_NE(tim4.find("TIM4 at 0x40000800:\n"), std::string::npos);
    EXPECT_NE(tim4.find(fmt::format("TIM4_PSC    0x{:08X}  PSC={}\n", psc, psc)),
              std::string::npos);
    EXPECT_NE(tim4.find(fmt::format("TIM4_ARR    0x{:08X}  ARR={}\n", arr, arr)),
              std::string::npos);
    EXPECT_NE(tim4.find(fmt::format("TIM4_SR     0x{:08X}  UIF={} CC1IF=", sr, sr & 1)),
              std::string::npos);
    EXPECT_NE(tim4.find("TIM4_DIER   0x00000001  UIE=1 CC1IE=0"), std::string::npos);
    EXPECT_NE(tim4.find("TIM4_SMCR   0x00000000  SMS=0"), std::string::npos);  // modelled: decoded
    EXPECT_NE(s["words"].find("0x20002000: a5a55a5a 00000000\n"), std::string::npos);
    EXPECT_NE(s["words"].find("0x20002000:\t0xa5a55a5a\n"), std::string::npos);
    EXPECT_NE(s["absent"].find("reg: no block or register 'TIM9' on this part"), std::string::npos);
    EXPECT_NE(s["absent"].find("SPI1 at 0x40013000: not modelled"), std::string::npos);
    EXPECT_NE(
        s["reset"].find(fmt::format("Reset: halted at the reset vector, pc {:#010x}", reset_pc)),
        std::string::npos);
    EXPECT_NE(s["reset"].find(fmt::format("pc (/32): {:#010x}\n", reset_pc)), std::string::npos);
    EXPECT_NE(s["reset"].find(fmt::format("= {:#x}\n", reset_pc)), std::string::npos);
}

struct Case {
    std::string packet;
    std::string reply;
};

TEST_F(SimGdb, malformed_packets_to_the_simulator_get_their_replies_and_it_still_serves) {
    sim::Simulator reference(tintelle(), sim::Options{.keep_log = false});
    const std::uint16_t port = start();
    ASSERT_NE(port, 0);
    {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        const std::vector<Case> cases = {
            {"qNoSuchQuery", ""},
            {"vNoSuchPacket", ""},
            {"m", "E01"},
            {"mzz,4", "E01"},
            {"m20000000,0", "E01"},
            {"M20000000,4:0011", "E01"},
            {"p17", "E01"},
            {"Z0,zz,2", "E01"},
            {"Z2,20000000,0", "E01"},
            {"qXfer:features:read:other.xml:0,100", "E01"},
            {"vFlashErase:08000100,400", "E01"},
            // Where nothing answers, and a plain store to flash: refused.
            {"m30000000,4", "E03"},
            {"m60000000,4", "E03"},
            {"M08000000,2:0000", "E03"},
            // TIM4 halted at reset: a register, and a reserved half of its block.
            {"m40000810,2", "0000"},
            {"m40000812,2", "0000"},
        };
        for (const auto& k : cases) {
            EXPECT_EQ(c.request(k.packet), k.reply) << "packet: " << k.packet;
        }
        // A bad checksum is NAKed and left unanswered.
        c.send_raw("$?#00");
        EXPECT_EQ(c.read_byte(), '-');
        EXPECT_EQ(c.read_byte(300), -1);
        // Well-formed packets still get their answers: the image's vector table and reset pc.
        EXPECT_EQ(c.request("m08000000,4"), le_hex(reference.read_u32(0x08000000)));
        EXPECT_EQ(c.request("p0f"), le_hex(reference.pc()));
        c.send_raw(gdb::rsp::frame("m08000000,4000000"));  // then gone without reading it
    }
    // The client went away without detaching: the next one is served.
    RawClient again(port);
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.request("?"), "T05thread:1;");
    // A second simulator cannot have the port.
    SimProcess second({STM32SIM_PATH, tintelle(), "--gdb", std::to_string(port)});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.output().find(fmt::format("port {} on 127.0.0.1 is in use", port)),
              std::string::npos)
        << second.output();
    // Ctrl-C in the simulator's terminal ends the session and the run, interrupted; the run's
    // summary follows.
    ASSERT_EQ(::kill(sim->pid(), SIGINT), 0);
    EXPECT_EQ(sim->wait(), 7) << sim->output();
    EXPECT_NE(sim->output().find("end      interrupted by SIGINT: ran 0.000 ms (0 cycles)"),
              std::string::npos)
        << sim->output();
    EXPECT_NE(sim->output().find("cpu      0 instructions"), std::string::npos) << sim->output();
}

TEST_F(SimGdb, a_client_that_detaches_lets_the_run_go_on_to_the_time_limit_and_its_outputs) {
    const std::string json =
        (std::filesystem::path(::testing::TempDir()) / fmt::format("detach_{}.json", ::getpid()))
            .string();
    std::filesystem::remove(json);
    // 5 ms: past the clock start-up (2.2 ms) and into the TIM4 interrupts
    const std::uint16_t port = start({"--time", "5ms", "--json", json});
    ASSERT_NE(port, 0);
    {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.request("D"), "OK");
        EXPECT_EQ(c.read_byte(), -2);
    }
    RawClient late(port);
    EXPECT_FALSE(late.connected());  // the port is closed at the detach
    EXPECT_EQ(sim->wait(), 0) << sim->output();
    EXPECT_NE(sim->output().find("end      time limit: ran 5.000 ms"), std::string::npos)
        << sim->output();
    std::ifstream in(json);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\"TIM4\""), std::string::npos) << text;
    std::filesystem::remove(json);
}

// A kill ends the run where it is, with the client still connected: the summary and the outputs
// are written, and the process exits without waiting for the client to go.
TEST_F(SimGdb, a_kill_ends_the_run_at_once_and_its_outputs_are_written) {
    for (const std::string mode : {"", "!"}) {
        SCOPED_TRACE(mode.empty() ? "remote" : "extended-remote");
        const std::string json =
            (std::filesystem::path(::testing::TempDir()) / fmt::format("kill_{}.json", ::getpid()))
                .string();
        std::filesystem::remove(json);
        const std::uint16_t port = start({"--time", "5ms", "--json", json});
        ASSERT_NE(port, 0);
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        if (!mode.empty()) {
            EXPECT_EQ(c.request(mode), "OK");
        }
        EXPECT_EQ(c.request("vKill;1"), "OK");
        EXPECT_EQ(c.read_byte(), -2);
        EXPECT_EQ(sim->wait(), 7) << sim->output();
        EXPECT_NE(sim->output().find("cpu      0 instructions"), std::string::npos)
            << sim->output();
        std::ifstream in(json);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(text.find("\"cycle\": 0,"), std::string::npos) << text;  // ended where it was
        EXPECT_NE(text.find("\"reason\": \"interrupted\""), std::string::npos) << text;
        std::filesystem::remove(json);
    }
}

}  // namespace
}  // namespace gdbtest
