// The command's arguments read: durations, pins, ports, register names, each refused with one
// line naming the option and the fix; and the whole line read into the run's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chip.h"
#include "elf_image.h"
#include "simulator.h"

namespace app {

struct Arguments;

// An argument the command refuses: the message, one line; the command prints it and ends with
// sim::kExitBadInput, having written nothing.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest --time: an hour of simulated time.
inline constexpr double kMaxDurationNs = 3600e9;

// "600ms", "1.5 s", "250us", "100000ns": positive durations in ns, at most kMaxDurationNs;
// nullopt when malformed, without a unit, below 1 ns or above the cap. `why`, when given, says
// which, e.g. "no unit: give s, ms, us or ns".
std::optional<double> parse_duration(std::string_view text, std::string* why = nullptr);
// A start-up time for a clock ("2ms", "200us", "0"): whole microseconds, from 0 to an hour;
// nullopt when malformed, negative or not a whole number of microseconds.
std::optional<std::uint32_t> parse_startup(std::string_view text);
// "PB0" -> pin; nullopt when malformed.
std::optional<chip::Pin> parse_pin(std::string_view text);
// "--gdb 3333": a port number, 0 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text);
// The register or block of the part that `name` names (case ignored), for Options::allow:
// nullopt when it names one; else the message, with the nearest name when one is close.
std::optional<std::string> check_allow_name(std::string_view name);
// --watch names data symbols of the image: nullopt when each is one; else the message for the
// first that is a function or not there, with what to give instead.
std::optional<std::string> check_watch_names(const sim::ElfImage& img,
                                             const std::vector<std::string>& names);

// What the run is, from the arguments.
struct Setup {
    sim::Options opt;
    // The simulated time to run: --time; under --gdb without --time, sim::kNoTimeLimitNs.
    double ns = 0;
    std::optional<std::uint16_t> gdb_port;  // --gdb
};

// Every argument but the files read and checked, in the order of the options' help; throws
// Refused at the first that does not hold.
Setup read_setup(const Arguments& args);

}  // namespace app
