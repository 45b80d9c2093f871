// The output library: files compared by what they are, outputs replaced whole or not at all.

#include "safe_output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using safe_output::FileError;
using tooltest::ScratchDir;
using tooltest::slurp;
using tooltest::snapshot;
using tooltest::spit;

std::string refusal(const std::vector<std::string>& in, const std::vector<std::string>& out) {
    try {
        safe_output::check_distinct(in, out);
    } catch (const FileError& e) {
        return e.what();
    }
    return "";
}

TEST(SafeOutput, an_output_naming_an_input_or_another_output_is_refused_however_spelt) {
    const ScratchDir d;
    spit(d / "x", "input");
    fs::create_directory(d.path() / "sub");
    fs::create_symlink(d / "x", d / "link");
    fs::create_hard_link(d / "x", d / "hard");
    const std::string x = d / "x";
    for (const std::string& same : {x, d / "sub/../x", d / "./x", d / "link", d / "hard"}) {
        EXPECT_EQ(refusal({x}, {same}),
                  fmt::format("output {} is the input {}: writing it would destroy it", same, x));
    }
    // not there yet: the same name in the same folder, the folder spelt otherwise
    const std::string n = d / "new";
    for (const std::string& same : {d / "sub/../new", d / "./new", n}) {
        EXPECT_EQ(refusal({x}, {n, same}),
                  fmt::format("outputs {} and {} are the same file", n, same));
    }
    fs::create_symlink(d.path(), d / "sub/up");
    EXPECT_EQ(refusal({}, {n, d / "sub/up/new"}),
              fmt::format("outputs {} and {} are the same file", n, d / "sub/up/new"));
    // different files pass
    EXPECT_EQ(refusal({x}, {d / "y", d / "sub/x", d / "sub/new"}), "");
}

TEST(SafeOutput, commit_replaces_the_target_whole_keeping_its_permissions) {
    const ScratchDir d;
    spit(d / "out", "earlier");
    ::chmod((d / "out").c_str(), 0640);
    {
        safe_output::OutputFile o(d / "out");
        // the temporary lies beside the target; the target is untouched until commit
        EXPECT_EQ(fs::path(o.temp_path()).parent_path(), d.path());
        EXPECT_TRUE(fs::exists(o.temp_path()));
        o.write("new ");
        std::fputs("contents", o.stream());
        EXPECT_EQ(slurp(d / "out"), "earlier");
        o.commit();
    }
    EXPECT_EQ(slurp(d / "out"), "new contents");
    EXPECT_EQ(fs::status(d / "out").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(snapshot(d.path()).size(), 1u);
}

TEST(SafeOutput, a_new_file_gets_0666_less_the_umask_and_a_link_stays_a_link) {
    const ScratchDir d;
    const mode_t mask = ::umask(027);
    {
        safe_output::OutputFile o(d / "new");
        o.write("x");
        o.commit();
    }
    ::umask(mask);
    EXPECT_EQ(fs::status(d / "new").permissions(), static_cast<fs::perms>(0640));

    fs::create_directory(d.path() / "real");
    spit(d / "real/file", "earlier");
    fs::create_symlink("real/file", d / "link");
    {
        safe_output::OutputFile o(d / "link");
        o.write("through the link");
        o.commit();
    }
    EXPECT_TRUE(fs::is_symlink(d / "link"));
    EXPECT_EQ(slurp(d / "real/file"), "through the link");
    const auto files = snapshot(d.path());
    EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);  // new, real, real/file, link
}

TEST(SafeOutput, without_commit_the_target_stays_and_the_temporary_goes) {
    const ScratchDir d;
    spit(d / "out", "earlier");
    const auto before = snapshot(d.path());
    try {
        safe_output::OutputFile o(d / "out");
        o.write("half of it");
        throw std::runtime_error("an error half-way");
    } catch (const std::runtime_error&) {
    }
    { safe_output::OutputFile never_written(d / "other"); }
    EXPECT_EQ(snapshot(d.path()), before);
}

TEST(SafeOutput, a_terminating_signal_removes_the_temporary_and_still_ends_the_process) {
    const ScratchDir d;
    spit(d / "out", "earlier");
    const auto before = snapshot(d.path());
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            safe_output::OutputFile a(d / "out");
            safe_output::OutputFile b(d / "new");
            a.write("half of it");
            ::raise(sig);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(snapshot(d.path()), before) << sig;
    }
}

TEST(SafeOutput, an_ignored_signal_and_a_handler_of_the_program_are_left_alone) {
    const ScratchDir d;
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        const auto own = +[](int) {};
        std::signal(SIGTERM, own);
        const safe_output::OutputFile o(d / "out");
        struct sigaction pipe_act {
        }, term_act{};
        ::sigaction(SIGPIPE, nullptr, &pipe_act);
        ::sigaction(SIGTERM, nullptr, &term_act);
        ::_exit(pipe_act.sa_handler == SIG_IGN && term_act.sa_handler == own ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SafeOutput, only_a_regular_file_is_an_input) {
    const ScratchDir d;
    spit(d / "file", "x");
    ::mkfifo((d / "fifo").c_str(), 0644);
    EXPECT_NO_THROW(safe_output::check_input(d / "file"));
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/dev/zero", "/dev/zero: not a regular file (a device, FIFO or socket)"},
        {d / "fifo", d / "fifo" + ": not a regular file (a device, FIFO or socket)"},
        {d.path().string(), d.path().string() + ": is a folder, not a file"},
        {d / "none", d / "none" + ": No such file or directory"},
        {"", "an empty file name"}};
    for (const auto& [path, message] : refused) {
        try {
            safe_output::check_input(path);
            ADD_FAILURE() << path;
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
