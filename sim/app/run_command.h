// The command's steps after its arguments: the files checked and the outputs opened, the image
// loaded, the run (or the debugger's session), and the summary and outputs written.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "cli_parse.h"
#include "safe_output.h"
#include "simulator.h"
#include "uart_spec.h"

namespace app {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the run writes, opened beside each target before anything runs.
struct Outputs {
    std::vector<sim::uart::OutSpec> uart_out;
    std::vector<sim::uart::InSpec> uart_in;
    std::unique_ptr<sim::uart::Terminal> terminal;
    struct File {
        const char* option;
        std::optional<std::string> path;  // given or not
        std::optional<safe_output::OutputFile> file;
    };
    std::array<File, 3> files{{{"--vcd", {}, {}}, {"--trace", {}, {}}, {"--json", {}, {}}}};
    std::unique_ptr<std::FILE, FileCloser> spool;  // the VCD's pin changes as the run goes
    File& vcd() { return files[0]; }
    File& trace() { return files[1]; }
    File& json() { return files[2]; }
};

// Every file checked, and every output opened, before anything runs: a refused run writes
// nothing and changes nothing. Throws Refused, or what the checks throw (SpecError, FileError):
// each a refusal.
void open_outputs(const Arguments& args, const Setup& setup, Outputs& out);
// The image read once: its --watch names checked on it, and it is what runs. Throws Refused or
// sim::LoadError.
void load_image(const std::string& path, const Setup& setup, std::optional<sim::Simulator>& s);
// Runs the image (or serves the debugger), then prints the summary and commits the outputs.
// Returns the command's exit code: a failure from here on is sim::kExitError, the outputs'
// earlier files left as they were.
int run_and_report(sim::Simulator& s, const Setup& setup, Outputs& out);

}  // namespace app
