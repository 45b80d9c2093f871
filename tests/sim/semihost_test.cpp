// Semihosting (--semihosting): the calls of tests/images/semihost.S and its variants, run by the
// command with stdin from a file, and the firmware's exit code as the command's; without the
// option BKPT stays a HardFault with HFSR.DEBUGEVT. In process: the call takes the BKPT's own
// cycles and nothing more.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"
#include "tool_run.h"

namespace {

using tooltest::ScratchDir;
using tooltest::slurp;
using tooltest::spit;

struct Outcome {
    int exit_code;
    std::string out, err;
};

// The command with `args`, stdin from the file `in`, stdout and stderr collected; no shell.
Outcome run(const ScratchDir& dir, const std::vector<std::string>& args,
            const std::string& in = "/dev/null") {
    const std::string out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {STM32SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, STM32SIM_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << STM32SIM_PATH;
        return {-1, "", ""};
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

constexpr const char* kLines = "first line, by SYS_WRITE0\nsecond line, by SYS_WRITE\n";
}  // namespace

TEST(Semihosting, the_firmware_prints_on_stdout_and_its_exit_is_the_commands) {
    struct Case {
        const char* image;
        bool semihosting;
        int exit_code;
        std::string out_start;  // stdout begins so
        std::string end;        // the summary's end line holds it
    };
    const std::vector<Case> cases = {
        {"semihost", true, 3, kLines,
         "end      semihosting exit 3: SYS_EXIT_EXTENDED ApplicationExit at 0x08000"},
        {"semihost_exit", true, 0, kLines,
         "end      semihosting exit 0: SYS_EXIT ADP_Stopped_ApplicationExit at 0x08000"},
        {"semihost_exit_error", true, 1, kLines,
         "end      semihosting exit 1: SYS_EXIT ADP_Stopped_RunTimeErrorUnknown (0x20023) at "},
        {"semihost_unknown", true, 5, kLines,
         "end      semihosting call 0x15 (SYS_GET_CMDLINE) at 0x08000"},
        // A board with no debugger: the first BKPT is a debug event nobody takes, HardFault
        {"semihost", false, 2, "image    ", "end      stopped in HardFault_Handler at 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.image, c.semihosting ? " --semihosting" : ""));
        const ScratchDir dir;
        std::vector<std::string> args = {simtest::test_image(c.image), "--time", "1s", "--json",
                                         dir / "out.json"};
        if (c.semihosting) args.emplace_back("--semihosting");
        const Outcome r = run(dir, args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        EXPECT_NE(r.out.find(c.end), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(fmt::format("(exit {})\n", c.exit_code)), std::string::npos) << r.out;
        const std::string json = slurp(dir / "out.json");
        if (!c.semihosting) {
            EXPECT_EQ(r.out.find("first line"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("HardFault: debug event with no debugger, such as BKPT "
                                 "(DEBUGEVT)"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(r.err.empty()) << r.err;
            EXPECT_NE(json.find("\"reason\": \"handler_spin\""), std::string::npos) << json;
            continue;
        }
        // two refused opens of a file, noted once, in one line
        EXPECT_TRUE(r.err.starts_with("stm32sim: semihosting SYS_OPEN of \"data.txt\" at 0x08000"))
            << r.err;
        EXPECT_TRUE(r.err.ends_with(
            ": no host files are offered, only \":tt\"; the call returns -1 (ENOENT)\n"))
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const char* reason = c.exit_code == 5 ? "error" : "semihost_exit";
        EXPECT_NE(json.find(fmt::format("\"reason\": \"{}\"", reason)), std::string::npos) << json;
        EXPECT_NE(json.find(fmt::format("\"exit_code\": {}}}", c.exit_code)), std::string::npos)
            << json;
    }
}

TEST(Semihosting, each_call_returns_what_the_interface_says) {
    const ScratchDir dir;
    const Outcome r = run(dir, {simtest::test_image("semihost"), "--semihosting", "--watch",
                                "out_handle,write_left,clock_cs,file_open,open_errno,heap_base,"
                                "heap_limit,stack_base,stack_limit,elapsed,tick_freq,is_tty,"
                                "closed,closed_again"});
    ASSERT_EQ(r.exit_code, 3) << r.err << r.out;
    std::map<std::string, std::uint64_t> v;
    const std::regex line(R"((\w+) = (\d+) \(0x)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
        v[(*it)[1]] = std::stoull((*it)[2]);
    }
    const std::map<std::string, std::uint64_t> want = {
        {"out_handle", 1},  // the first handle SYS_OPEN gives
        {"write_left", 0},  // all of the line written
        {"file_open", 0xFFFFFFFF},
        {"open_errno", 2},  // ENOENT
        // the image's RAM: data and the 1 KiB stack end at 0x200004A8; the heap is the rest
        {"heap_base", 0x200004A8},
        {"heap_limit", 0x20005000},
        {"stack_base", 0x200004A8},
        {"stack_limit", 0x200000A8},
        {"tick_freq", 8'000'000},  // HSI: the image keeps the reset clock
        {"is_tty", 1},
        {"closed", 0},
        {"closed_again", 0xFFFFFFFF},  // EBADF: closed already
    };
    for (const auto& [name, value] : want) {
        ASSERT_TRUE(v.count(name)) << name << "\n" << r.out;
        EXPECT_EQ(v[name], value) << name;
    }
    // SYS_CLOCK and SYS_ELAPSED, one right after the other, after about 15 ms: the same time in
    // centiseconds and in cycles at 8 MHz
    EXPECT_GE(v["clock_cs"], 1U);
    EXPECT_NEAR(static_cast<double>(v["clock_cs"]), static_cast<double>(v["elapsed"]) / 80'000,
                1.0);
}

TEST(Semihosting, reads_take_stdin_and_its_end) {
    struct Case {
        const char* what;
        std::string in;
        int exit_code;  // the bytes SYS_READ read (of 3 at most)
        std::string out;
    };
    const std::vector<Case> cases = {
        // SYS_READ takes 3 bytes, SYS_READC the fourth; the line ended at the exit
        {"a line", "ping!\n", 3, "ping\n"},
        // at the end of stdin SYS_READ reads nothing and SYS_READC gives -1 (its low byte written)
        {"nothing", "", 0, "\xFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDir dir;
        spit(dir / "in.txt", c.in);
        const Outcome r =
            run(dir, {simtest::test_image("semihost_echo"), "--semihosting"}, dir / "in.txt");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out + "image    ")) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST(Semihosting, a_call_takes_the_cycles_of_its_bkpt_and_no_more) {
    sim::Simulator s(simtest::test_image("semihost"), {.keep_log = false, .semihosting = true});
    ASSERT_EQ(s.run_until_pc("tickfreq_call", 10'000'000), sim::Stop::Reached);
    // SYS_ELAPSED, just before, counted every cycle up to here
    std::uint64_t elapsed = 0;
    const auto bytes = s.read_memory(s.address_of("elapsed"), 8);
    for (std::size_t i = 8; i-- > 0;) elapsed = (elapsed << 8) | bytes[i];
    EXPECT_EQ(elapsed, s.cycles());
    const std::uint64_t c0 = s.cycles();
    const std::uint32_t pc0 = s.pc();
    EXPECT_EQ(s.debug_step(1e9).kind, sim::DebugStop::Kind::Step);  // MOVS r0, #0x31
    EXPECT_EQ(s.debug_step(1e9).kind, sim::DebugStop::Kind::Step);  // BKPT 0xAB
    EXPECT_EQ(s.pc(), pc0 + 4);
    EXPECT_EQ(s.reg(sim::Reg::R0), 8'000'000U);  // SYS_TICKFREQ
    EXPECT_EQ(s.cycles(), c0 + 2);               // one cycle each
    EXPECT_FALSE(s.ended());
}
