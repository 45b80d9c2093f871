// stm32sim: runs an STM32F103 firmware image without a board and reports what it did.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "debug_target.h"
#include "gdb_server.h"
#include "safe_output.h"
#include "simulator.h"
#include "uart_spec.h"
#include "usart.h"

namespace {

// SIGINT (a Ctrl-C in the simulator's terminal), SIGTERM and SIGHUP end the run where it is: the
// handler only records the signal (and, while a debugger is served, stops the server, which is
// safe in a handler); the run loop sees it at the next instruction boundary, and the command then
// writes the summary and every output of the time run and exits with kExitInterrupted.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<gdb::GdbServer*> g_server{nullptr};
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
    if (gdb::GdbServer* s = g_server.load()) s->stop();
}

// Before any output is made: safe_output then leaves these handlers alone (its own clean-up
// handler stays on the other terminating signals). Each handled signal blocks the others while
// it runs. SIGPIPE is ignored: a stdout whose reader has gone fails with EPIPE, and the command
// ends with exit 5 and its outputs left as they were.
void install_signal_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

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
    g_server.store(&server);
    if (g_signal != 0) server.stop();  // a signal came before the server was known
    const gdb::ServeEnd end = server.serve();
    g_server.store(nullptr);
    if (g_signal != 0) {
        s.interrupt(fmt::format("interrupted by {}", signal_name(g_signal)));
    } else if (end == gdb::ServeEnd::Killed) {
        s.interrupt("killed from the debugger");
    } else if (end == gdb::ServeEnd::Detached) {
        s.stop_on(&g_signal);
        s.run_for_time(ns);
    } else if (!s.ended()) {
        s.interrupt("the debugger session ended");
    }
    return true;
}

int refuse(const std::string& msg) {
    fmt::print(stderr, "stm32sim: {}\n", msg);
    return sim::kExitBadInput;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Runs an STM32F103 firmware image (ARM ELF) on an emulated Cortex-M3 with a model of the "
        "chip's peripherals, records its pins and prints a summary of the run.\n"
        "Exit codes: 0 ran to the time limit, 1 bad input, 2 stopped in a spinning handler, "
        "3 stalled on a register that cannot change, 4 core lockup, 5 simulator error or an output "
        "that could not be written once the run was under way, 6 ran to the time limit but the "
        "chip model refused accesses (the first is named), 7 interrupted (SIGINT, SIGTERM, "
        "SIGHUP, a debugger's kill) before its end. The outputs are replaced all together at the "
        "end, or none.",
        "stm32sim"};
    std::string image;
    std::string time_text = "1s";
    std::string vcd, trace, json;
    std::vector<std::string> pin_texts, drive_texts, watch_names;
    bool no_crystal = false;
    bool semihosting = false;
    std::optional<std::uint16_t> gdb_port;
    std::vector<std::string> uart_texts, uart_in_texts;
    std::string hse_text, pll_text, lse_text;
    app.add_option("IMAGE.elf", image, "Firmware image, linked for 0x08000000")->required();
    app.add_option("--time", time_text, "Simulated time to run, e.g. 600ms, 1s, 250us, 5000ns")
        ->capture_default_str();
    app.add_option("--vcd", vcd, "Write the pin levels as a value change dump (1 ns timescale)");
    app.add_option("--trace", trace, "Write every peripheral access as text");
    app.add_option("--json", json, "Write the summary as JSON");
    app.add_option("--pins", pin_texts,
                   "Pins to record, e.g. PB0,PB1 (default: every pin configured as an output)")
        ->delimiter(',');
    app.add_flag("--no-crystal", no_crystal, "No crystal on HSE: HSERDY never sets");
    app.add_flag("--semihosting", semihosting,
                 "Serve the firmware's semihosting calls (BKPT 0xAB): console on stdin/stdout, "
                 "clocks, and SYS_EXIT, whose code becomes the exit code");
    app.add_option("--gdb", gdb_port,
                   "Wait halted for a GDB client on 127.0.0.1:PORT (0: any free port, printed), "
                   "then run as it says; a client that detaches lets the run go on to --time")
        ->check(CLI::Range(0, 65535));
    app.add_option(
           "--uart", uart_texts,
           "What a USART sends, as it is sent: USART1 to stdout, USART1=file:PATH to a file")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option("--uart-in", uart_in_texts,
                   "Bytes for a USART's receiver, at its baud rate once it is on: "
                   "USART1=file:PATH, or USART1=text:BYTES with \\n \\r \\t \\0 \\\\ \\xHH")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option("--hse-startup", hse_text,
                   "HSE start-up time, from HSEON to HSERDY (default 2ms)");
    app.add_option("--pll-lock", pll_text, "PLL lock time, from PLLON to PLLRDY (default 200us)");
    app.add_option("--lse-startup", lse_text, "LSE start-up time, LSEON to LSERDY (default 3s)");
    std::uint32_t hse_hz = 8'000'000;
    app.add_option("--hse", hse_hz, "HSE crystal frequency in Hz (default 8000000)")
        ->check(CLI::Range(4'000'000U, 16'000'000U));
    app.add_option("--drive", drive_texts,
                   "Drive an input pin, e.g. PA0=pulse:high=1500us,low=18500us,from=10ms, or "
                   "PA0=file:edges.txt (one 'time level' line each); once per pin")
        ->allow_extra_args(false);
    app.add_option("--watch", watch_names, "Print a global's value at the end, e.g. NAME,NAME2")
        ->delimiter(',')
        ->allow_extra_args(false);

    install_signal_handlers();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(e.what());
    }

    std::string why;
    const auto ns = sim::parse_duration(time_text, &why);
    if (!ns) {
        return refuse(fmt::format("--time {}: {}", time_text, why));
    }
    sim::Options opt;
    opt.crystal = !no_crystal;
    opt.hse_hz = hse_hz;
    opt.semihosting = semihosting;
    // The command streams its recordings: nothing it keeps grows with simulated time.
    opt.keep_log = false;
    opt.keep_edges = false;
    for (auto [text, name, us] : {std::tuple{&hse_text, "--hse-startup", &opt.hse_startup_us},
                                  std::tuple{&pll_text, "--pll-lock", &opt.pll_lock_us},
                                  std::tuple{&lse_text, "--lse-startup", &opt.lse_startup_us}}) {
        if (text->empty()) {
            continue;
        }
        const auto v = sim::parse_startup(*text);
        if (!v) {
            return refuse(fmt::format("{} {}: not a time in whole microseconds (e.g. 2ms, 200us)",
                                      name, *text));
        }
        *us = *v;
    }
    for (const auto& t : pin_texts) {
        const auto p = sim::parse_pin(t);
        if (!p) {
            return refuse(fmt::format("--pins {}: not a pin name (PA0 to PE15)", t));
        }
        opt.pins.push_back(*p);  // a pin named twice is recorded once
    }
    for (const auto& t : drive_texts) {
        std::string why;
        auto d = sim::parse_drive(t, why);
        if (!d) {
            return refuse(fmt::format("--drive {}: {}", t, why));
        }
        opt.drives.push_back(std::move(*d));
    }
    opt.watch = watch_names;

    // Every file is checked, and every output opened beside its target, before anything runs:
    // a refused run writes nothing and changes nothing.
    std::vector<sim::uart::OutSpec> uart_out;
    std::vector<sim::uart::InSpec> uart_in;
    std::unique_ptr<sim::uart::Terminal> terminal;
    struct Output {
        const char* option;
        std::string* path;
        std::optional<safe_output::OutputFile> file;
    };
    std::array<Output, 3> outputs{
        {{"--vcd", &vcd, {}}, {"--trace", &trace, {}}, {"--json", &json, {}}}};
    std::unique_ptr<std::FILE, FileCloser> spool;
    try {
        safe_output::check_input(image);
        for (const auto& t : uart_texts) uart_out.push_back(sim::uart::parse_out(t));
        for (const auto& t : uart_in_texts) uart_in.push_back(sim::uart::parse_in(t));
        std::vector<std::string> in_paths{image}, out_paths;
        for (const auto& in : uart_in) {
            if (!in.file.empty()) in_paths.push_back(in.file);
        }
        for (auto& o : outputs) {
            if (app.count(o.option) == 0) {
                continue;
            }
            if (o.path->empty()) {
                return refuse(fmt::format("{} '': an empty file name", o.option));
            }
            out_paths.push_back(*o.path);
        }
        for (const auto& o : uart_out) {
            if (!o.file.empty()) out_paths.push_back(o.file);
        }
        safe_output::check_distinct(in_paths, out_paths);
        for (auto& o : outputs) {
            if (app.count(o.option) != 0) {
                try {
                    o.file.emplace(*o.path);
                } catch (const safe_output::FileError& e) {
                    return refuse(fmt::format("{} {}", o.option, e.what()));
                }
            }
        }
        terminal = std::make_unique<sim::uart::Terminal>(uart_out);
        if (outputs[0].file) {
            spool.reset(safe_output::scratch_file(vcd));
        }
    } catch (const std::runtime_error& e) {  // SpecError, FileError
        return refuse(e.what());
    }
    auto& vcd_out = outputs[0].file;
    auto& trace_out = outputs[1].file;
    auto& json_out = outputs[2].file;

    std::optional<sim::Simulator> s;
    try {
        s.emplace(image, opt);
    } catch (const sim::LoadError& e) {
        return refuse(e.what());
    }

    // From here on a failure is exit 5: a simulator error, or an output that could not be
    // written (disk full, stdout closed or full). The earlier files stay as they were and no
    // partial file is left: the outputs are renamed over their targets, all together, only at
    // the very end.
    try {
        terminal->attach(*s);
        for (const auto& in : uart_in) s->chip().device<chip::Usart>(in.n).send(in.bytes, 0);
        if (spool) {
            s->spool_edges(spool.get());
        }
        if (trace_out) {
            s->stream_trace(trace_out->stream());
        }
        if (gdb_port) {
            if (!debug(*s, *ns, *gdb_port)) {
                return sim::kExitBadInput;
            }
        } else {
            s->stop_on(&g_signal);
            s->run_for_time(*ns);
        }
        s->stop_on(nullptr);
        s->stream_trace(nullptr);
        if (s->end().reason == sim::EndReason::BadInput) {
            return refuse(s->end().message);  // a driven pin set as an output: nothing written
        }
        const bool interrupted = s->end().reason == sim::EndReason::Interrupted;
        const std::vector<std::string> lost = terminal->finish();
        const sim::Summary sum = s->summary();
        std::cout << sim::format_summary(sum) << std::flush;
        if (!std::cout) {
            fmt::print(stderr, "stm32sim: cannot write the summary to stdout: {}\n",
                       std::strerror(errno));
            return sim::kExitError;
        }
        for (const auto& l : lost) fmt::print(stderr, "stm32sim: {}\n", l);
        if (sum.refused != 0) fmt::print(stderr, "stm32sim: {}\n", sim::refused_text(sum));
        if (vcd_out) {
            safe_output::OutputBuf buf(*vcd_out);
            std::ostream os(&buf);
            os.exceptions(std::ios::badbit);
            s->write_vcd(os);
            os.flush();
        }
        if (json_out) {
            json_out->write(sim::summary_json(sum));
        }
        std::vector<safe_output::OutputFile*> files = terminal->files();
        for (auto& o : outputs) {
            if (o.file) files.push_back(&*o.file);
        }
        // A signal that comes once the run has reached its end, before the renames, abandons
        // them: every earlier file stays. One that comes after them finds the outputs complete.
        const bool committed =
            safe_output::commit_all(files, [interrupted] { return g_signal != 0 && !interrupted; });
        if (!committed) {
            fmt::print(stderr,
                       "stm32sim: interrupted by {} while the outputs were written: every "
                       "earlier file left as it was\n",
                       signal_name(g_signal));
            return sim::kExitInterrupted;
        }
        return sum.exit_code();
    } catch (const safe_output::FileError& e) {
        fmt::print(stderr, "stm32sim: {}\n", e.what());
        return sim::kExitError;
    } catch (const std::system_error& e) {
        // A write of the trace, the file written as the run goes, failed: it is named.
        if (trace_out) {
            fmt::print(stderr, "stm32sim: {}: cannot write: {}\n", trace, e.code().message());
        } else {
            fmt::print(stderr, "stm32sim: {}\n", e.what());
        }
        return sim::kExitError;
    } catch (const std::exception& e) {
        fmt::print(stderr, "stm32sim: {}\n", e.what());
        return sim::kExitError;
    }
}
