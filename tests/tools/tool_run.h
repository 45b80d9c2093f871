// Running a command-line tool from a test: a folder of its own for each test, the tool started
// without a shell (optionally under resource limits), and a snapshot of every file in the folder
// to show what a run changed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh folder for one test, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "tooltest-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Every entry under a folder, hidden ones included: its kind and, for a regular file, its bytes
// and permissions; for a link, where it points.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& dir) {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        const auto st = e.symlink_status();
        if (fs::is_symlink(st)) {
            s[name] = "link -> " + fs::read_symlink(e.path()).string();
        } else if (fs::is_regular_file(st)) {
            s[name] = "file " + std::to_string(static_cast<unsigned>(st.permissions())) + " " +
                      slurp(e.path());
        } else if (fs::is_directory(st)) {
            s[name] = "folder";
        } else {
            s[name] = "other";
        }
    }
    return s;
}

struct Limits {
    rlim_t address_space = RLIM_INFINITY;  // bytes
    rlim_t file_size = RLIM_INFINITY;      // bytes
    bool ignore_sigxfsz = false;           // writes beyond file_size fail instead of killing
    std::string stdout_file = {};          // stdout goes there (e.g. /dev/full), not captured
};

struct Run {
    int exit_code = -1;  // or -signal when a signal ended it
    std::string out, err;
};

// Runs `tool` with `args` in folder `cwd`, no shell involved; stdout and stderr collected.
inline Run run_tool(const std::string& tool, const std::vector<std::string>& args,
                    const fs::path& cwd, const Limits& limits = {}) {
    const ScratchDir capture;
    const std::string out = capture / "out", err = capture / "err";
    std::vector<std::string> argv_s{tool};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = limits.stdout_file.empty()
                          ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                          : ::open(limits.stdout_file.c_str(), O_WRONLY);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        const rlimit as{limits.address_space, limits.address_space};
        const rlimit fsz{limits.file_size, limits.file_size};
        if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsz) != 0) {
            ::_exit(126);
        }
        std::signal(SIGXFSZ, limits.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        ::alarm(120);  // a tool that hangs (on a FIFO, say) ends, and the case fails
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// 200 MB of address space: the bound the memory cases run under.
inline constexpr rlim_t kMemoryBound = 200u << 20;

}  // namespace tooltest
