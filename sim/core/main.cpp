// stm32sim: runs an STM32F103 firmware image without a board and reports what it did.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "debug_target.h"
#include "gdb_server.h"
#include "safe_output.h"
#include "simulator.h"
#include "uart_spec.h"

namespace {

// The server that a Ctrl-C in the simulator's terminal stops (stop() is safe in a handler).
std::atomic<gdb::GdbServer*> g_server{nullptr};

extern "C" void on_sigint(int /*signal*/) {
    if (gdb::GdbServer* s = g_server.load()) s->stop();
}

// --gdb: the simulator halted at the reset vector until a debugger lets it go. Returns false
// when the port cannot be had (the message is printed). A client that detaches lets the run go
// on to the time limit; a kill, an exit or a Ctrl-C here ends it where it is.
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
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    struct sigaction old = {};
    ::sigaction(SIGINT, &sa, &old);
    const gdb::ServeEnd end = server.serve();
    ::sigaction(SIGINT, &old, nullptr);
    g_server.store(nullptr);
    if (end == gdb::ServeEnd::Detached) {
        s.run_for_time(ns);
    }
    return true;
}

int refuse(const std::string& msg) {
    fmt::print(stderr, "stm32sim: {}\n", msg);
    return sim::kExitBadInput;
}

// An output file can be written: its folder exists and is writable, and it is no folder itself.
bool writable(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return false;
    }
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Runs an STM32F103 firmware image (ARM ELF) on an emulated Cortex-M3 with a model of the "
        "chip's peripherals, records its pins and prints a summary of the run.\n"
        "Exit codes: 0 ran to the time limit, 1 bad input, 2 stopped in a spinning handler, "
        "3 stalled on a register that cannot change, 4 core lockup, 5 simulator error, 6 ran to "
        "the "
        "time limit but the chip model refused accesses (the first is named).",
        "stm32sim"};
    std::string image;
    std::string time_text = "1s";
    std::string vcd, trace, json;
    std::vector<std::string> pin_texts;
    bool no_crystal = false;
    std::optional<std::uint16_t> gdb_port;
    std::vector<std::string> uart_texts, uart_in_texts;
    std::string hse_text, pll_text;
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(e.what());
    }

    const auto ns = sim::parse_duration(time_text);
    if (!ns) {
        return refuse(
            fmt::format("--time {}: not a positive duration (e.g. 600ms, 1s, 250us)", time_text));
    }
    sim::Options opt;
    opt.crystal = !no_crystal;
    opt.keep_log = false;  // a trace is written as the run goes
    for (auto [text, name, us] : {std::tuple{&hse_text, "--hse-startup", &opt.hse_startup_us},
                                  std::tuple{&pll_text, "--pll-lock", &opt.pll_lock_us}}) {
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
    opt.keep_edges = !vcd.empty();  // the summary's pin statistics are made as the run goes
    for (const auto& t : pin_texts) {
        const auto p = sim::parse_pin(t);
        if (!p) {
            return refuse(fmt::format("--pins {}: not a pin name (PA0 to PE15)", t));
        }
        opt.pins.push_back(*p);
    }
    for (const auto* out : {&vcd, &trace, &json}) {
        if (!out->empty() && !writable(*out)) {
            return refuse(fmt::format("cannot write {}", *out));
        }
    }

    std::vector<sim::uart::OutSpec> uart_out;
    std::vector<sim::uart::InSpec> uart_in;
    std::unique_ptr<sim::uart::Terminal> terminal;
    std::unique_ptr<safe_output::OutputFile> trace_file;
    try {
        for (const auto& t : uart_texts) uart_out.push_back(sim::uart::parse_out(t));
        for (const auto& t : uart_in_texts) uart_in.push_back(sim::uart::parse_in(t));
        terminal = std::make_unique<sim::uart::Terminal>(uart_out);
        if (!trace.empty()) trace_file = std::make_unique<safe_output::OutputFile>(trace);
    } catch (const std::runtime_error& e) {  // SpecError, FileError
        return refuse(e.what());
    }

    try {
        sim::Simulator s(image, opt);
        terminal->attach(s);
        for (const auto& in : uart_in) s.chip().uart_send(in.n, in.bytes, 0);
        if (trace_file) s.stream_trace(trace_file->stream());
        if (gdb_port) {
            if (!debug(s, *ns, *gdb_port)) {
                return sim::kExitBadInput;
            }
        } else {
            s.run_for_time(*ns);
        }
        s.stream_trace(nullptr);
        const std::vector<std::string> lost = terminal->finish();
        const sim::Summary sum = s.summary();
        std::cout << sim::format_summary(sum) << std::flush;
        for (const auto& l : lost) fmt::print(stderr, "stm32sim: {}\n", l);
        if (sum.refused != 0) fmt::print(stderr, "stm32sim: {}\n", sim::refused_text(sum));
        if (!vcd.empty()) s.write_vcd(vcd);
        if (trace_file) trace_file->commit();
        if (!json.empty()) s.write_json(json);
        return sum.exit_code();
    } catch (const sim::LoadError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        fmt::print(stderr, "stm32sim: {}\n", e.what());
        return sim::kExitError;
    }
}
