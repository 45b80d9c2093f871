// stm32sim: runs an STM32F103 firmware image without a board and reports what it did.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli_options.h"
#include "cli_parse.h"
#include "run_command.h"
#include "safe_input.h"
#include "simulator.h"
#include "stop_signals.h"

namespace {

int refuse(const std::string& msg) {
    // Arguments echoed with their control bytes shown escaped (\x1b), as bytes from files are.
    fmt::print(stderr, "stm32sim: {}\n", safe_input::printable(sim::demangle_names(msg)));
    return sim::kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    app::install_stop_signals();  // before any output is made
    app::Arguments args;
    std::optional<app::Setup> setup;
    app::Outputs outputs;
    std::optional<sim::Simulator> s;
    // Everything is checked before anything runs: a refused run writes nothing.
    try {
        if (const auto done = app::parse_arguments(argc, argv, args)) {
            return *done;  // --help, --version
        }
        setup = app::read_setup(args);
        app::open_outputs(args, *setup, outputs);
        app::load_image(args.image, *setup, s);
    } catch (const std::runtime_error& e) {  // Refused, SpecError, FileError, LoadError
        return refuse(e.what());
    }
    return app::run_and_report(*s, *setup, outputs);
}
