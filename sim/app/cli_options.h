// The command's line: every option of stm32sim, its help text and its default (CLI11), read into
// Arguments as the texts given; cli_parse.h reads those into the run's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Arguments {
    std::string image;
    std::string time = "1s";
    bool time_given = false;
    // The outputs: each given or not (given empty is refused: an empty file name).
    std::optional<std::string> vcd, trace, json;
    std::vector<std::string> pins, drives, watch, allow;  // as given, lists not yet split
    bool pins_given = false, watch_given = false, allow_given = false;
    bool no_crystal = false;
    bool semihosting = false;
    std::optional<std::string> gdb;
    std::vector<std::string> uart, uart_in;
    std::string hse_startup = "2ms", pll_lock = "200us", lse_startup = "3s", hse_hz = "8000000";
    std::optional<std::string> load_address, vector_table;
};

// Reads argv into `args`. nullopt: the run goes on. Else the command ends here with that exit
// code: --help or --version (printed). Throws Refused (cli_parse.h) for an unknown option or
// a line that does not parse, the message naming the nearest known option where one is close.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& args);

}  // namespace app
