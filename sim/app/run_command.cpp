// The command's steps after its arguments (run_command.h).
#include "run_command.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "debug_target.h"
#include "gdb_server.h"
#include "stop_signals.h"
#include "unused_options.h"

namespace app {

void open_outputs(const Arguments& args, const Setup& setup, Outputs& out) {
    out.vcd().path = args.vcd;
    out.trace().path = args.trace;
    out.json().path = args.json;
    safe_output::check_input(args.image);
    for (const auto& t : args.uart) out.uart_out.push_back(sim::uart::parse_out(t));
    for (const auto& t : args.uart_in) out.uart_in.push_back(sim::uart::parse_in(t));
    std::vector<std::string> in_paths{args.image}, out_paths;
    for (const auto& in : out.uart_in) {
        if (!in.file.empty()) in_paths.push_back(in.file);
    }
    for (const auto& o : out.files) {
        if (!o.path) {
            continue;
        }
        if (o.path->empty()) {
            throw Refused(fmt::format("{} '': an empty file name", o.option));
        }
        out_paths.push_back(*o.path);
    }
    for (const auto& o : out.uart_out) {
        if (!o.file.empty()) out_paths.push_back(o.file);
    }
    safe_output::check_distinct(in_paths, out_paths);
    for (auto& o : out.files) {
        if (o.path) {
            try {
                o.file.emplace(*o.path);
            } catch (const safe_output::FileError& e) {
                throw Refused(fmt::format("{} {}", o.option, e.what()));
            }
        }
    }
    out.terminal = std::make_unique<sim::uart::Terminal>(out.uart_out);
    if (setup.opt.semihosting && out.terminal->reads_stdin()) {
        throw Refused("--uart USARTn=stdio: stdin is the semihosting console's (--semihosting)");
    }
    if (out.vcd().file) {
        out.spool.reset(safe_output::scratch_file(*out.vcd().path));
    }
}

void load_image(const std::string& path, const Setup& setup, std::optional<sim::Simulator>& s) {
    sim::ElfImage img(path, setup.opt.load);
    if (!setup.opt.watch.empty() && img.has_symbols()) {
        if (const auto why = check_watch_names(img, setup.opt.watch)) {
            throw Refused(*why);
        }
    }
    s.emplace(std::move(img), setup.opt);
}

namespace {

// --gdb: the simulator halted at the reset vector until a debugger lets it go. Returns false
// when the port cannot be had (the message is printed). A client that detaches lets the run go
// on to the time limit (a signal still ends it); a kill, or a signal while serving (a Ctrl-C
// here), ends it where it is, interrupted; a run that ended by itself keeps its end.
bool debug(sim::Simulator& s, double ns, std::uint16_t port) {
    sim::DebugTarget target(s, ns);
    gdb::GdbServer server(target);
    try {
        port = server.listen(port);
    } catch (const gdb::ListenError& e) {
        fmt::print(stderr, "stm32sim: {}\n", e.what());
        return false;
    }
    fmt::print("gdb server listening on 127.0.0.1:{}\n", port);
    std::fflush(stdout);
    serve_stops(&server);
    const gdb::ServeEnd end = server.serve();
    serve_stops(nullptr);
    if (stop_signal() != 0) {
        s.interrupt(fmt::format("interrupted by {}", signal_name(stop_signal())));
    } else if (end == gdb::ServeEnd::Killed) {
        s.interrupt("killed from the debugger");
    } else if (end == gdb::ServeEnd::Detached) {
        s.stop_on(stop_flag());
        s.run_for_time(ns);
    } else if (!s.ended()) {
        s.interrupt("the debugger session ended");
    }
    return true;
}

// The summary on stdout, the notes on stderr, then every output written and committed.
int report(sim::Simulator& s, const Setup& setup, Outputs& out) {
    const bool interrupted = s.end().reason == sim::EndReason::Interrupted;
    const std::vector<std::string> lost = out.terminal->finish();
    sim::Summary sum = s.summary();
    // Only a run that went to its end can say what the firmware never used.
    const bool to_its_end = sum.end.reason == sim::EndReason::TimeLimit ||
                            sum.end.reason == sim::EndReason::SemihostExit;
    const std::vector<std::string> unused =
        to_its_end ? unused_options(s, out.uart_out, out.uart_in, setup.opt.drives)
                   : std::vector<std::string>{};
    sum.warnings.insert(sum.warnings.end(), unused.begin(), unused.end());
    std::cout << sim::format_summary(sum) << std::flush;
    if (!std::cout) {
        fmt::print(stderr, "stm32sim: cannot write the summary to stdout: {}\n",
                   std::strerror(errno));
        return sim::kExitError;
    }
    for (const auto& l : lost) fmt::print(stderr, "stm32sim: {}\n", l);
    for (const auto& u : unused) fmt::print(stderr, "stm32sim: {}\n", u);
    if (sum.refused > sum.allowed) {
        fmt::print(stderr, "stm32sim: {}\n", sim::refused_text(sum));
    }
    if (auto& vcd = out.vcd().file) {
        safe_output::OutputBuf buf(*vcd);
        std::ostream os(&buf);
        os.exceptions(std::ios::badbit);
        s.write_vcd(os);
        os.flush();
    }
    if (auto& json = out.json().file) {
        json->write(sim::summary_json(sum));
    }
    std::vector<safe_output::OutputFile*> files = out.terminal->files();
    for (auto& o : out.files) {
        if (o.file) files.push_back(&*o.file);
    }
    // A signal that comes once the run has reached its end, before the renames, abandons
    // them: every earlier file stays. One that comes after them finds the outputs complete.
    const bool committed = safe_output::commit_all(
        files, [interrupted] { return stop_signal() != 0 && !interrupted; });
    if (!committed) {
        fmt::print(stderr,
                   "stm32sim: interrupted by {} while the outputs were written: every "
                   "earlier file left as it was\n",
                   signal_name(stop_signal()));
        return sim::kExitInterrupted;
    }
    return sum.exit_code();
}

int run_and_report_or_throw(sim::Simulator& s, const Setup& setup, Outputs& out) {
    out.terminal->attach(s, out.uart_in);
    if (out.spool) {
        s.spool_edges(out.spool.get());
    }
    if (auto& trace = out.trace().file) {
        s.stream_trace(trace->stream());
    }
    if (setup.gdb_port) {
        if (!debug(s, setup.ns, *setup.gdb_port)) {
            return sim::kExitBadInput;
        }
    } else {
        s.stop_on(stop_flag());
        s.run_for_time(setup.ns);
    }
    s.stop_on(nullptr);
    s.stream_trace(nullptr);
    if (s.end().reason == sim::EndReason::BadInput) {
        // a driven pin set as an output: nothing written
        fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(s.end().message));
        return sim::kExitBadInput;
    }
    return report(s, setup, out);
}

}  // namespace

int run_and_report(sim::Simulator& s, const Setup& setup, Outputs& out) {
    // From here on a failure is exit 5: a simulator error, or an output that could not be
    // written (disk full, stdout closed or full). The earlier files stay as they were and no
    // partial file is left: the outputs are renamed over their targets, all together, only at
    // the very end.
    try {
        return run_and_report_or_throw(s, setup, out);
    } catch (const safe_output::FileError& e) {
        fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(e.what()));
        return sim::kExitError;
    } catch (const std::system_error& e) {
        // A write of the trace, the file written as the run goes, failed: it is named.
        if (out.trace().file) {
            fmt::print(stderr, "stm32sim: {}: cannot write: {}\n", *out.trace().path,
                       e.code().message());
        } else {
            fmt::print(stderr, "stm32sim: {}\n", e.what());
        }
        return sim::kExitError;
    } catch (const std::exception& e) {
        fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(e.what()));
        return sim::kExitError;
    }
}

}  // namespace app
