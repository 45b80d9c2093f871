// gdb-multiarch in batch mode, for tests: runs a script against a port on the loopback address,
// bounded in time, and cuts its output at markers.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace gdbtest {

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

inline bool have_gdb() {
    return !run_command("command -v gdb-multiarch").empty();
}

// Runs gdb-multiarch on script_body after "target extended-remote 127.0.0.1:port" (confirmations
// and paging off; replies awaited 30 s, not gdb's 2 s, as a loaded machine can take longer), at
// most timeout_s seconds; stdout and stderr together. The script file is written in dir.
// interrupt_s > 0: gdb gets a SIGINT (a Ctrl-C) after that many seconds instead, and is killed 10 s
// later if still running.
inline std::string run_gdb(std::uint16_t port, const std::string& script_body,
                           const std::string& dir, int timeout_s = 60, int interrupt_s = 0) {
    const std::string script = dir + fmt::format("/gdb_batch_{}_{}.gdb", ::getpid(), port);
    {
        std::ofstream f(script);
        f << "set confirm off\nset pagination off\nset width 0\nset remotetimeout 30\n"
          << fmt::format("target extended-remote 127.0.0.1:{}\n", port) << script_body;
    }
    const std::string limit = interrupt_s > 0 ? fmt::format("-k 10 -s INT {}", interrupt_s)
                                              : fmt::format("-k 5 {}", timeout_s);
    const std::string out = run_command(
        fmt::format("timeout {} gdb-multiarch -nx -batch -x {} 2>&1 </dev/null", limit, script));
    std::remove(script.c_str());
    return out;
}

// The output of a script, cut at the lines its "echo @name\n" commands print:
// name -> the lines after it ("start" for those before the first marker).
inline std::map<std::string, std::string> sections(const std::string& out) {
    std::map<std::string, std::string> s;
    std::string name = "start";
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.size() > 1 && line[0] == '@') {
            name = line.substr(1);
        } else {
            s[name] += line + "\n";
        }
        at = end + 1;
    }
    return s;
}

}  // namespace gdbtest
