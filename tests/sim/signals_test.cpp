// How a run of the command ends when it is stopped from outside, and what it leaves: SIGINT,
// SIGTERM and SIGHUP, sent once or twice at points of a run drawn by a seeded generator, leave
// either every earlier output or every new one, never a temporary, and end with exit 7 (or 0 for
// a signal that came once the outputs were in place). A stdout whose reader has gone ends the
// run with exit 5 and every earlier output kept. A temporary that a dead run left is removed
// by the next run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::ScratchDir;
using tooltest::slurp;
using tooltest::spit;

constexpr const char* kEarlier = "earlier output, to be kept\n";
const std::vector<std::string> kOutputs{"out.vcd", "out.txt", "out.json", "out.uart"};
constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// Tintelle's PWM for 1.5 s simulated, every output over an earlier file.
std::vector<std::string> long_run() {
    return {"in.elf",
            "--time",
            "1500ms",
            "--vcd",
            "out.vcd",
            "--trace",
            "out.txt",
            "--json",
            "out.json",
            "--uart",
            "USART1=file:out.uart"};
}

void prepare(const ScratchDir& dir, const std::string& image) {
    fs::copy_file(image, dir / "in.elf");
    for (const auto& o : kOutputs) {
        spit(dir / o, kEarlier);
        fs::permissions(dir / o, kMode);
    }
}

// The command started in `cwd` without a shell, stdout and stderr to files of `cwd`'s parent
// capture folder, or stdout to the file descriptor `out_fd`.
pid_t spawn(const std::string& tool, const std::vector<std::string>& args, const fs::path& cwd,
            const fs::path& capture, int out_fd = -1) {
    std::vector<std::string> argv_s{tool};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (capture / "out").string(), err = (capture / "err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o =
            out_fd >= 0 ? out_fd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        std::signal(SIGPIPE, SIG_DFL);
        ::alarm(120);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Until the command has made its first temporary in `dir` (its handlers are in place by then,
// and the run under way), or has ended.
void wait_started(pid_t pid, const ScratchDir& dir) {
    for (int i = 0; i < 60000; ++i) {
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().starts_with(".out.vcd.tmp-")) return;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

enum class State : std::uint8_t { AllOld, AllNew, Mixed };

// Every output as it was, or every one replaced (with the earlier file's mode), and nothing
// else in the folder.
State state_of(const ScratchDir& dir, const tooltest::Snapshot& before) {
    const auto after = tooltest::snapshot(dir.path());
    if (after == before) {
        return State::AllOld;
    }
    if (after.size() != before.size() || after.at("in.elf") != before.at("in.elf")) {
        return State::Mixed;  // a file left behind, or one gone
    }
    for (const auto& o : kOutputs) {
        if (after.count(o) == 0 || after.at(o) == before.at(o) ||
            fs::status(dir / o).permissions() != kMode) {
            return State::Mixed;
        }
    }
    return State::AllNew;
}

struct Kind {
    int sig;
    int times;  // sent once, or twice 1 ms apart
};

class Signals : public ::testing::TestWithParam<Kind> {};

TEST_P(Signals, leave_every_earlier_output_or_every_new_one_and_exit_7) {
    const Kind k = GetParam();
    const std::string tool = STM32SIM_PLAIN_PATH;
    // The length of a run here, from its start, to place the points: not asserted.
    double whole = 0;
    {
        const ScratchDir dir, capture;
        prepare(dir, simtest::firmware_image("Tintelle"));
        const pid_t pid = spawn(tool, long_run(), dir.path(), capture.path());
        wait_started(pid, dir);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(wait_for(pid), 0) << slurp(capture / "err");
        whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Three points through the run, three near its end (its outputs being written and renamed).
    std::mt19937 gen(static_cast<unsigned>(1000 * k.sig + k.times));
    std::uniform_real_distribution<double> through(0.02, 0.9), near_end(0.9, 1.05);
    std::vector<double> points;
    for (int i = 0; i < 6; ++i) points.push_back(whole * (i < 3 ? through(gen) : near_end(gen)));

    int interrupted = 0;
    for (const double at : points) {
        SCOPED_TRACE(::testing::Message() << "signal " << k.sig << " x" << k.times << " at " << at
                                          << " s of " << whole << " s");
        const ScratchDir dir, capture;
        prepare(dir, simtest::firmware_image("Tintelle"));
        const auto before = tooltest::snapshot(dir.path());
        const pid_t pid = spawn(tool, long_run(), dir.path(), capture.path());
        wait_started(pid, dir);
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        for (int n = 0; n < k.times; ++n) {
            if (n != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::kill(pid, k.sig);
        }
        const int code = wait_for(pid);
        const std::string out = slurp(capture / "out"), err = slurp(capture / "err");
        const State st = state_of(dir, before);
        ASSERT_NE(st, State::Mixed) << "exit " << code << "\n" << err;
        const std::string json = st == State::AllNew ? slurp(dir / "out.json") : "";
        if (code == 7 && st == State::AllNew) {
            // Ended where it was: the summary and the JSON say so, with the cycle reached.
            ++interrupted;
            EXPECT_NE(json.find("\"reason\": \"interrupted\""), std::string::npos) << json;
            EXPECT_NE(json.find("\"exit_code\": 7"), std::string::npos) << json;
            EXPECT_NE(out.find("end      interrupted by SIG"), std::string::npos) << out;
            EXPECT_NE(out.find(" cycles), core in "), std::string::npos) << out;
            EXPECT_TRUE(err.empty()) << err;
        } else if (code == 7) {
            // It came after the run's end, before the renames: none made.
            EXPECT_NE(err.find("while the outputs were written: every earlier file left as it "
                               "was"),
                      std::string::npos)
                << err;
        } else {
            // It came after the renames: the run's own end.
            EXPECT_EQ(code, 0) << err;
            EXPECT_EQ(st, State::AllNew);
            EXPECT_NE(json.find("\"reason\": \"time_limit\""), std::string::npos) << json;
        }
    }
    // Where the points fell (the run itself, its outputs' writing, after) depends on the
    // machine's speed: shown, not asserted.
    RecordProperty("interrupted_runs", interrupted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Signals,
                         ::testing::Values(Kind{SIGINT, 1}, Kind{SIGINT, 2}, Kind{SIGTERM, 1},
                                           Kind{SIGTERM, 2}, Kind{SIGHUP, 1}, Kind{SIGHUP, 2}),
                         [](const auto& info) {
                             const Kind& k = info.param;
                             const char* name = k.sig == SIGINT    ? "SIGINT"
                                                : k.sig == SIGTERM ? "SIGTERM"
                                                                   : "SIGHUP";
                             return std::string(name) + (k.times == 1 ? "_once" : "_twice");
                         });

// The sanitized build, stopped half-way through a shorter run, does the same.
TEST(Signals, the_sanitized_build_stopped_mid_run_writes_every_output_of_the_time_run) {
    const ScratchDir dir, capture;
    prepare(dir, simtest::firmware_image("Tintelle"));
    const auto before = tooltest::snapshot(dir.path());
    std::vector<std::string> args = long_run();
    args[2] = "1s";
    const pid_t pid = spawn(STM32SIM_PATH, args, dir.path(), capture.path());
    wait_started(pid, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGTERM);
    const int code = wait_for(pid);
    const State st = state_of(dir, before);
    ASSERT_NE(st, State::Mixed);
    if (code == 7) {
        EXPECT_EQ(st, State::AllNew) << slurp(capture / "err");
        EXPECT_NE(slurp(dir / "out.json").find("\"reason\": \"interrupted\""), std::string::npos);
    } else {
        EXPECT_EQ(code, 0) << slurp(capture / "err");  // it had ended before
    }
}

// ---- A stdout whose reader has gone -----------------------------------------------------------

TEST(Signals, a_closed_pipe_on_stdout_is_exit_5_with_every_earlier_output_kept) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"the serial line on stdout",
         {"in.elf", "--time", "10ms", "--uart", "USART1", "--vcd", "out.vcd", "--json", "out.json"},
         "stm32sim: stdout: cannot write USART1: Broken pipe\n"},
        {"the summary",
         {"in.elf", "--time", "10ms", "--vcd", "out.vcd", "--json", "out.json"},
         "stm32sim: cannot write the summary to stdout: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDir dir, capture;
        prepare(dir, simtest::test_image("uart_hello"));
        const auto before = tooltest::snapshot(dir.path());
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // the reader gone before the first byte
        const pid_t pid = spawn(STM32SIM_PATH, c.args, dir.path(), capture.path(), fds[1]);
        ::close(fds[1]);
        EXPECT_EQ(wait_for(pid), 5);
        EXPECT_EQ(slurp(capture / "err"), c.message);
        EXPECT_EQ(tooltest::snapshot(dir.path()), before) << "files changed or left behind";
    }
}

// ---- Temporaries of dead runs -----------------------------------------------------------------

TEST(Signals, a_temporary_of_a_dead_run_is_removed_by_the_next_one_and_nothing_else) {
    const ScratchDir dir, capture;
    prepare(dir, simtest::test_image("busy_loop"));
    // A pid that no process has: a child that has ended and been waited for.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(wait_for(gone), 0);
    const std::string dead = ".out.vcd.tmp-" + std::to_string(gone) + "-0";
    const std::string dead_json = ".out.json.tmp-" + std::to_string(gone) + "-3";
    // This test's own pid: a live process of another program, which may be writing it.
    const std::string live = ".out.vcd.tmp-" + std::to_string(::getpid()) + "-0";
    // Not the temporary of an output of the run, or not one at all.
    const std::string other = ".notes.tmp-" + std::to_string(gone) + "-0";
    const std::string odd = ".out.vcd.tmp-" + std::to_string(gone) + "-x";
    for (const auto& f : {dead, dead_json, live, other, odd}) spit(dir / f, "partial");
    const int code = wait_for(
        spawn(STM32SIM_PATH, {"in.elf", "--time", "1ms", "--vcd", "out.vcd", "--json", "out.json"},
              dir.path(), capture.path()));
    EXPECT_EQ(code, 0) << slurp(capture / "err");
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_FALSE(fs::exists(dir / dead_json));
    for (const auto& f : {live, other, odd}) {
        EXPECT_EQ(slurp(dir / f), "partial") << f;
    }
}

}  // namespace
