// stm32sim: runs an STM32F103 firmware image without a board and reports what it did.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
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

#include "cli_help.h"
#include "debug_target.h"
#include "gdb_server.h"
#include "register_map.h"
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
    fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(msg));
    return sim::kExitBadInput;
}

// A register's field as the firmware left it, read without side effects: 0 when the register
// or the field is not in the part's description.
std::uint32_t field(const sim::Simulator& s, const std::string& reg, std::string_view name) {
    const chip::regmap::Block* block = nullptr;
    const chip::regmap::Register* r = chip::regmap::find_register(reg, &block);
    if (r == nullptr) {
        return 0;
    }
    const auto f = std::find_if(r->fields.begin(), r->fields.end(),
                                [&](const auto& x) { return x.name == name; });
    return f == r->fields.end() ? 0 : f->of(s.chip().peek(block->address(*r)));
}

// "USART2EN and UE": what keeps USARTn off at the end of the run (its clock, UE, and TE for
// the transmitter or RE for the receiver); empty when it is on.
std::string usart_off(const sim::Simulator& s, unsigned n, std::string_view te_or_re) {
    const std::string en = fmt::format("USART{}EN", n);
    const std::string cr1 = fmt::format("USART{}_CR1", n);
    std::vector<std::string> off;
    if (field(s, n == 1 ? "RCC_APB2ENR" : "RCC_APB1ENR", en) == 0) off.push_back(en);
    if (field(s, cr1, "UE") == 0) off.push_back("UE");
    if (field(s, cr1, te_or_re) == 0) off.emplace_back(te_or_re);
    if (off.empty()) {
        return {};
    }
    std::string text = off.front();
    for (std::size_t i = 1; i < off.size(); ++i) {
        text += (i + 1 == off.size() ? " and " : ", ") + off[i];
    }
    return text;
}

// Notes on options that named something the firmware did not use: a USART it left off with
// nothing sent or received, a driven pin whose port it left unclocked.
std::vector<std::string> unused_options(const sim::Simulator& s,
                                        const std::vector<sim::uart::OutSpec>& out,
                                        const std::vector<sim::uart::InSpec>& in,
                                        const std::vector<sim::PinDrive>& drives) {
    std::vector<std::string> notes;
    std::vector<unsigned> seen;
    for (const auto& o : out) {
        if (std::find(seen.begin(), seen.end(), o.n) != seen.end()) continue;
        seen.push_back(o.n);
        const std::string off = usart_off(s, o.n, "TE");
        if (s.chip().device<chip::Usart>(o.n).counts().sent == 0 && !off.empty()) {
            notes.push_back(fmt::format(
                "--uart USART{0}: the firmware never sent on USART{0} ({1} {2} 0 at the end)", o.n,
                off, off.find(' ') == std::string::npos ? "is" : "are"));
        }
    }
    seen.clear();
    for (const auto& i : in) {
        if (std::find(seen.begin(), seen.end(), i.n) != seen.end()) continue;
        seen.push_back(i.n);
        const auto c = s.chip().device<chip::Usart>(i.n).counts();
        const std::string off = usart_off(s, i.n, "RE");
        if (c.received + c.lost == 0 && c.waiting != 0 && !off.empty()) {
            notes.push_back(fmt::format(
                "--uart-in USART{0}: none of its {1} byte{2} reached the firmware: USART{0}'s "
                "receiver never ran ({3} {4} 0 at the end)",
                i.n, c.waiting, c.waiting == 1 ? "" : "s", off,
                off.find(' ') == std::string::npos ? "is" : "are"));
        }
    }
    for (const auto& d : drives) {
        const char port = static_cast<char>('A' + static_cast<int>(d.pin.port));
        const std::string en = fmt::format("IOP{}EN", port);
        if (field(s, "RCC_APB2ENR", en) == 0) {
            notes.push_back(fmt::format(
                "--drive {0}: GPIO{1}'s clock is off at the end ({2} 0): GPIO{1}_IDR does not show "
                "{0}'s level",
                d.pin.name(), port, en));
        }
    }
    return notes;
}

// "--gdb abc": a port number, 0 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto v = cli::whole_number(text, 0, 65535);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// --watch names a data symbol of the image: a function, or a name not there, is named with
// what to give instead.
std::optional<std::string> watch_refusal(const sim::ElfImage& img,
                                         const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const auto sym = img.symbol(name);
        if (sym && sym->function) {
            return fmt::format(
                "--watch {0}: {0} is a function, not a global (watch takes data symbols)", name);
        }
        if (!sym) {
            std::vector<std::string> globals;
            for (const auto& x : img.symbols()) {
                if (!x.function && x.size != 0) globals.emplace_back(x.name);
            }
            std::string msg =
                fmt::format("--watch {}: {} has no global {}", name, img.path(), name);
            if (const auto near = cli::nearest(name, globals)) {
                msg += fmt::format("; did you mean {}?", *near);
            }
            return msg;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Runs an STM32F103 firmware image (ARM ELF, Intel HEX or raw binary) on an emulated "
        "Cortex-M3 with a model of the "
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
    std::vector<std::string> pin_texts, drive_texts, watch_texts, allow_texts;
    bool no_crystal = false;
    bool semihosting = false;
    std::string gdb_text;
    std::vector<std::string> uart_texts, uart_in_texts;
    std::string hse_text = "2ms", pll_text = "200us", lse_text = "3s", hse_hz_text = "8000000";
    cli::add_version(app, "stm32sim");
    app.allow_extras();  // unknown options are named, with the nearest known one
    app.add_option(
           "IMAGE.elf", image,
           "Firmware image: an ARM ELF file, an Intel HEX file, or a raw binary named *.bin "
           "(the flash contents from 0x08000000, or from --load-address)")
        ->required();
    std::string load_address_text, vector_table_text;
    app.add_option("--load-address", load_address_text,
                   "Where a raw binary's first byte goes in flash, e.g. 0x08002000 (default: "
                   "0x08000000)");
    app.add_option("--vector-table", vector_table_text,
                   "Boot as a boot loader hands over to an image linked behind it: VTOR set to "
                   "ADDR, SP and PC from the table there, e.g. 0x08002000 (default: the table at "
                   "0x08000000, as the part boots)");
    app.add_option("--time", time_text,
                   "Simulated time to run, e.g. 600ms, 1s, 250us, 5000ns (under --gdb: none "
                   "unless given)")
        ->capture_default_str();
    app.add_option("--vcd", vcd,
                   "Write the pin levels as a value change dump (1 ns timescale) (default: none)");
    app.add_option("--trace", trace, "Write every peripheral access as text (default: none)");
    app.add_option("--json", json, "Write the summary as JSON (default: none)");
    app.add_option("--pins", pin_texts,
                   "Pins to record, e.g. PB0,PB1 or 'PB0, PB1' (default: every pin configured as "
                   "an output)");
    app.add_flag("--no-crystal", no_crystal,
                 "No crystal on HSE: HSERDY never sets (default: an 8 MHz crystal)");
    app.add_flag("--semihosting", semihosting,
                 "Serve the firmware's semihosting calls (BKPT 0xAB): console on stdin/stdout, "
                 "clocks, and SYS_EXIT, whose code becomes the exit code (default: off, BKPT is a "
                 "debug event)");
    app.add_option("--gdb", gdb_text,
                   "Wait halted for a GDB client on 127.0.0.1:PORT, 0 to 65535 (0: any free port, "
                   "printed), then run as it says: without --time no time limit, the run ends at "
                   "gdb's kill or a Ctrl-C; a client that detaches lets the run go on to --time "
                   "(default: no debugger, the run starts at once)");
    app.add_option(
           "--uart", uart_texts,
           "What a USART sends, as it is sent: USART1 to stdout, USART1=file:PATH to a file; "
           "USART1=stdio also feeds stdin to its receiver as typed, USART1=pty both ways "
           "through a pseudo-terminal (its path on stderr); while one is live, simulated time "
           "keeps to the host's clock (default: not shown)")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option(
           "--uart-in", uart_in_texts,
           "Bytes for a USART's receiver, at its baud rate once it is on: "
           "USART1=file:PATH, or USART1=text:BYTES with \\n \\r \\t \\0 \\\\ \\xHH; "
           "with ,gap=2ms each byte begins at least that long after the one before (default: none)")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option("--hse-startup", hse_text, "HSE start-up time, from HSEON to HSERDY")
        ->capture_default_str();
    app.add_option("--pll-lock", pll_text, "PLL lock time, from PLLON to PLLRDY")
        ->capture_default_str();
    app.add_option("--lse-startup", lse_text, "LSE start-up time, from LSEON to LSERDY")
        ->capture_default_str();
    app.add_option("--hse", hse_hz_text, "HSE crystal frequency in Hz, 4000000 to 16000000")
        ->capture_default_str();
    app.add_option("--drive", drive_texts,
                   "Drive an input pin, e.g. PA0=pulse:high=1500us,low=18500us,from=10ms, or "
                   "PA0=file:edges.txt (one 'time level' line each); once per pin (default: "
                   "inputs float or read their pull)")
        ->allow_extra_args(false);
    app.add_option("--watch", watch_texts,
                   "Print a global's value at the end, e.g. NAME,NAME2 (data symbols of 1, 2, 4 "
                   "or 8 bytes; default: none)")
        ->allow_extra_args(false);
    app.add_option("--allow", allow_texts,
                   "Accept the model's notes on these registers or blocks as known, e.g. "
                   "EXTI_EMR,RCC_APB2RSTR: still listed, marked allowed, they alone do not make "
                   "exit 6 (default: none)")
        ->allow_extra_args(false);

    install_signal_handlers();
    try {
        app.parse(argc, argv);
        if (const auto extra = cli::extras_text(app, "stm32sim")) {
            return refuse(*extra);
        }
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(cli::parse_error_text(app, e, "stm32sim"));
    }

    std::string why;
    const auto ns = sim::parse_duration(time_text, &why);
    if (!ns) {
        return refuse(fmt::format("--time {}: {}", time_text, why));
    }
    sim::Options opt;
    opt.crystal = !no_crystal;
    if (const auto hz = cli::whole_number(hse_hz_text, 4'000'000, 16'000'000)) {
        opt.hse_hz = static_cast<std::uint32_t>(*hz);
    } else {
        return refuse(fmt::format("--hse {}: not a crystal frequency in Hz (4000000 to 16000000)",
                                  hse_hz_text));
    }
    opt.semihosting = semihosting;
    // The command streams its recordings: nothing it keeps grows with simulated time.
    opt.keep_log = false;
    opt.keep_edges = false;
    for (auto [text, name, us] : {std::tuple{&hse_text, "--hse-startup", &opt.hse_startup_us},
                                  std::tuple{&pll_text, "--pll-lock", &opt.pll_lock_us},
                                  std::tuple{&lse_text, "--lse-startup", &opt.lse_startup_us}}) {
        const auto v = sim::parse_startup(*text);
        if (!v) {
            return refuse(fmt::format("{} {}: not a time in whole microseconds (e.g. 2ms, 200us)",
                                      name, *text));
        }
        *us = *v;
    }
    std::optional<std::uint16_t> gdb_port;
    if (app.count("--gdb") != 0) {
        gdb_port = parse_port(gdb_text);
        if (!gdb_port) {
            return refuse(fmt::format("--gdb {}: not a port number (0 to 65535)", gdb_text));
        }
    }
    // Lists: commas with spaces around them, a stray comma ignored.
    auto list = [](const std::vector<std::string>& texts) {
        std::vector<std::string> items = cli::split_list(texts);
        std::erase(items, std::string());
        return items;
    };
    const std::vector<std::string> pins = list(pin_texts);
    if (app.count("--pins") != 0 && pins.empty()) {
        return refuse("--pins: no pin named (e.g. --pins PB0,PB1)");
    }
    for (const auto& t : pins) {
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
    opt.watch = list(watch_texts);
    if (app.count("--watch") != 0 && opt.watch.empty()) {
        return refuse("--watch: no global named (e.g. --watch NAME,NAME2)");
    }
    opt.allow = list(allow_texts);
    if (app.count("--allow") != 0 && opt.allow.empty()) {
        return refuse("--allow: no register named (e.g. --allow EXTI_EMR)");
    }
    for (const auto& a : opt.allow) {
        if (const auto why = sim::check_allow_name(a)) {
            return refuse(*why);
        }
    }
    for (auto [text, name, to] :
         {std::tuple{&load_address_text, "--load-address", &opt.load.load_address},
          std::tuple{&vector_table_text, "--vector-table", &opt.load.vector_table}}) {
        if (app.count(name) == 0) {
            continue;
        }
        *to = sim::formats::parse_address(*text);
        if (!*to) {
            return refuse(fmt::format("{} {}: not an address (e.g. 0x08002000)", name,
                                      safe_input::cut(*text, 40)));
        }
    }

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
        if (semihosting && terminal->reads_stdin()) {
            return refuse(
                "--uart USARTn=stdio: stdin is the semihosting console's (--semihosting)");
        }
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
        // The image is read once: the names are checked on it, and it is what runs.
        sim::ElfImage img(image, opt.load);
        if (!opt.watch.empty() && img.has_symbols()) {
            if (const auto why = watch_refusal(img, opt.watch)) {
                return refuse(*why);
            }
        }
        s.emplace(std::move(img), opt);
    } catch (const sim::LoadError& e) {
        return refuse(e.what());
    }

    // From here on a failure is exit 5: a simulator error, or an output that could not be
    // written (disk full, stdout closed or full). The earlier files stay as they were and no
    // partial file is left: the outputs are renamed over their targets, all together, only at
    // the very end.
    try {
        terminal->attach(*s, uart_in);
        if (spool) {
            s->spool_edges(spool.get());
        }
        if (trace_out) {
            s->stream_trace(trace_out->stream());
        }
        if (gdb_port) {
            if (!debug(*s, app.count("--time") != 0 ? *ns : sim::kNoTimeLimitNs, *gdb_port)) {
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
        sim::Summary sum = s->summary();
        // Only a run that went to its end can say what the firmware never used.
        const bool to_its_end = sum.end.reason == sim::EndReason::TimeLimit ||
                                sum.end.reason == sim::EndReason::SemihostExit;
        const std::vector<std::string> unused =
            to_its_end ? unused_options(*s, uart_out, uart_in, opt.drives)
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
        fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(e.what()));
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
        fmt::print(stderr, "stm32sim: {}\n", sim::demangle_names(e.what()));
        return sim::kExitError;
    }
}
