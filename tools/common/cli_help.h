// What the three commands share on their command lines: the version they print, the words of a
// refused command line (an unknown option with the nearest known one, a missing value), comma
// lists with spaces, and whole numbers read strictly.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The source tree's `git describe --always --dirty --tags` when it was built ("unknown" outside
// a git checkout), e.g. "1.2-3-gabcdef".
const char* version();
// Adds --version to the app: "stm32sim 1.2-3-gabcdef" on stdout, exit 0.
void add_version(CLI::App& app, std::string_view tool);

// The Levenshtein distance between a and b (insertions, deletions, substitutions).
std::size_t edit_distance(std::string_view a, std::string_view b);
// The candidate nearest to `word`: at most 2 edits away (1 for words of 4 letters or fewer), or
// the only candidate it begins; nullopt when none is close or two are equally close.
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// Every long option of the app, "--time", "--vcd", ... (--help and --version too).
std::vector<std::string> long_options(const CLI::App& app);

// Options CLI11 had no use for (the app allows extras): the message for the first of them, e.g.
// "unknown option '--tim'; did you mean '--time'? (stm32sim --help)", or "unexpected argument
// 'b.elf' (stm32sim --help)"; nullopt when there are none.
std::optional<std::string> extras_text(const CLI::App& app, std::string_view tool);
// The one-line message for a command line CLI11 refused: extras_text first (an unknown option
// explains the errors that follow from it), else CLI11's words made plainer, with the pointer to
// --help.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& e, std::string_view tool);

// A list option's values split at commas, each trimmed of spaces: {"PB0, PB1", "PB2"} gives
// PB0, PB1, PB2. Empty items are kept (as ""), for the caller to refuse by name.
std::vector<std::string> split_list(const std::vector<std::string>& values);
std::string_view trim(std::string_view s);

// A whole number in decimal, digits only (no sign, no space, no fraction), from lo to hi;
// nullopt otherwise.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t lo = 0,
                                          std::uint64_t hi = UINT64_MAX);

}  // namespace cli
