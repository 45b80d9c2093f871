// stm32sim: runs an STM32F103 firmware image without a board and reports what it did.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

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
        "3 stalled on a register that cannot change, 4 core lockup, 5 simulator error.",
        "stm32sim"};
    std::string image;
    std::string time_text = "1s";
    std::string vcd, trace, json;
    std::vector<std::string> pin_texts;
    bool no_crystal = false;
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
    opt.keep_log = !trace.empty();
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

    try {
        sim::Simulator s(image, opt);
        s.run_for_time(*ns);
        const sim::Summary sum = s.summary();
        std::cout << sim::format_summary(sum) << std::flush;
        if (!vcd.empty()) s.write_vcd(vcd);
        if (!trace.empty()) s.write_trace(trace);
        if (!json.empty()) s.write_json(json);
        return sum.end.exit_code();
    } catch (const sim::LoadError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        fmt::print(stderr, "stm32sim: {}\n", e.what());
        return sim::kExitError;
    }
}
