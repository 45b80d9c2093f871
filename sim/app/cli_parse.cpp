// The parsers of the command's arguments, and the arguments read into the run's settings.
#include "cli_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <tuple>

#include "cli_help.h"
#include "cli_options.h"
#include "drive_parse.h"
#include "image_formats.h"
#include "register_map.h"
#include "safe_input.h"

namespace app {

std::optional<double> parse_duration(std::string_view text, std::string* why) {
    auto fail = [why](std::string_view what) -> std::optional<double> {
        if (why != nullptr) {
            *why = what;
        }
        return std::nullopt;
    };
    auto trim = [](std::string_view v) {
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
            v.remove_prefix(1);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
        return v;
    };
    text = trim(text);
    if (!text.empty() && text.front() == '-') {
        return fail("a negative duration; give a positive one, e.g. 600ms");
    }
    std::size_t i = 0;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
        ++i;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + i, value);
    if (i == 0 || ec != std::errc() || end != text.data() + i) {
        return fail("not a number with a unit, e.g. 600ms, 1s, 250us");
    }
    const std::string_view unit = trim(text.substr(i));
    double scale = 0;
    if (unit.empty())
        return fail("no unit: give s, ms, us or ns, e.g. 600ms");
    else if (unit == "s")
        scale = 1e9;
    else if (unit == "ms")
        scale = 1e6;
    else if (unit == "us" || unit == "\xC2\xB5s")
        scale = 1e3;
    else if (unit == "ns")
        scale = 1;
    else
        return fail("not a unit of time: give s, ms, us or ns, e.g. 600ms");
    const double ns = value * scale;
    if (!(ns >= 1)) {
        return fail("shorter than 1 ns: give a positive duration, e.g. 600ms");
    }
    if (!std::isfinite(ns) || ns > kMaxDurationNs) {
        return fail(fmt::format("above the cap of {:.0f} s (one hour of simulated time)",
                                kMaxDurationNs / 1e9));
    }
    return ns;
}

std::optional<std::uint32_t> parse_startup(std::string_view text) {
    // "0", "0us", "0.0 ms": at once (parse_duration takes no zero)
    const std::size_t digits = std::min(text.find_first_not_of("0."), text.size());
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    if (text.substr(0, digits).find('0') != std::string_view::npos &&
        (unit.empty() || unit == "s" || unit == "ms" || unit == "us" || unit == "ns" ||
         unit == "\xC2\xB5s")) {
        return 0;
    }
    const auto ns = parse_duration(text);
    if (!ns) {
        return std::nullopt;
    }
    const double us = std::round(*ns / 1000);
    if (std::abs(us * 1000 - *ns) > 0.5) {
        return std::nullopt;  // not a whole number of microseconds
    }
    return static_cast<std::uint32_t>(us);
}

std::optional<chip::Pin> parse_pin(std::string_view text) {
    if (text.size() < 3 || text.size() > 4 || (text[0] != 'P' && text[0] != 'p')) {
        return std::nullopt;
    }
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (port < 'A' || port > 'E') {
        return std::nullopt;
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n > 15) {
        return std::nullopt;
    }
    return chip::Pin{static_cast<chip::Port>(port - 'A'), static_cast<std::uint8_t>(n)};
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto v = cli::whole_number(text, 0, 65535);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::string> check_allow_name(std::string_view name) {
    if (chip::regmap::find_register(name) != nullptr || chip::regmap::find_block(name) != nullptr) {
        return std::nullopt;
    }
    // The nearest register or block name, in any case: fewest edits (two neighbours swapped count
    // one), at most a third of the name.
    auto upper = [](std::string_view t) {
        std::string u(t);
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    };
    const std::string wanted = upper(name);
    const std::size_t limit = std::max<std::size_t>(1, name.size() / 3);
    std::string best;
    std::size_t best_d = limit + 1;
    auto consider = [&](const std::string& n) {
        const std::size_t d = cli::edit_distance(wanted, upper(n));
        if (d < best_d) {
            best_d = d;
            best = n;
        }
    };
    for (const auto& b : chip::regmap::blocks()) {
        consider(b.name);
        for (const auto& r : b.regs) consider(r.name);
    }
    std::string msg =
        fmt::format("--allow {}: no register or block of the part has this name", name);
    if (!best.empty()) {
        msg += fmt::format("; did you mean {}?", best);
    } else {
        msg += " (give one as the notes name it, e.g. EXTI_EMR or I2C1_CR1)";
    }
    return msg;
}

std::optional<std::string> check_watch_names(const sim::ElfImage& img,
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

namespace {

// Lists: commas with spaces around them, a stray comma ignored.
std::vector<std::string> list(const std::vector<std::string>& texts) {
    std::vector<std::string> items = cli::split_list(texts);
    std::erase(items, std::string());
    return items;
}

// --time, --hse, the start-up times; the run streams its recordings.
void read_clocks(const Arguments& a, Setup& s) {
    std::string why;
    const auto ns = parse_duration(a.time, &why);
    if (!ns) {
        throw Refused(fmt::format("--time {}: {}", a.time, why));
    }
    s.ns = *ns;
    sim::Options& opt = s.opt;
    opt.crystal = !a.no_crystal;
    if (const auto hz = cli::whole_number(a.hse_hz, 4'000'000, 16'000'000)) {
        opt.hse_hz = static_cast<std::uint32_t>(*hz);
    } else {
        throw Refused(
            fmt::format("--hse {}: not a crystal frequency in Hz (4000000 to 16000000)", a.hse_hz));
    }
    opt.semihosting = a.semihosting;
    // The command streams its recordings: nothing it keeps grows with simulated time.
    opt.keep_log = false;
    opt.keep_edges = false;
    for (auto [text, name, us] :
         {std::tuple{&a.hse_startup, "--hse-startup", &opt.hse_startup_us},
          std::tuple{&a.pll_lock, "--pll-lock", &opt.pll_lock_us},
          std::tuple{&a.lse_startup, "--lse-startup", &opt.lse_startup_us}}) {
        const auto v = parse_startup(*text);
        if (!v) {
            throw Refused(fmt::format("{} {}: not a time in whole microseconds (e.g. 2ms, 200us)",
                                      name, *text));
        }
        *us = *v;
    }
}

// --pins, --drive, --watch, --allow.
void read_pins_and_names(const Arguments& a, sim::Options& opt) {
    const std::vector<std::string> pins = list(a.pins);
    if (a.pins_given && pins.empty()) {
        throw Refused("--pins: no pin named (e.g. --pins PB0,PB1)");
    }
    for (const auto& t : pins) {
        const auto p = parse_pin(t);
        if (!p) {
            throw Refused(fmt::format("--pins {}: not a pin name (PA0 to PE15)", t));
        }
        opt.pins.push_back(*p);  // a pin named twice is recorded once
    }
    for (const auto& t : a.drives) {
        std::string why;
        auto d = parse_drive(t, why);
        if (!d) {
            throw Refused(fmt::format("--drive {}: {}", t, why));
        }
        opt.drives.push_back(std::move(*d));
    }
    opt.watch = list(a.watch);
    if (a.watch_given && opt.watch.empty()) {
        throw Refused("--watch: no global named (e.g. --watch NAME,NAME2)");
    }
    opt.allow = list(a.allow);
    if (a.allow_given && opt.allow.empty()) {
        throw Refused("--allow: no register named (e.g. --allow EXTI_EMR)");
    }
    for (const auto& name : opt.allow) {
        if (const auto why = check_allow_name(name)) {
            throw Refused(*why);
        }
    }
}

}  // namespace

Setup read_setup(const Arguments& a) {
    Setup s;
    read_clocks(a, s);
    if (a.gdb) {
        s.gdb_port = parse_port(*a.gdb);
        if (!s.gdb_port) {
            throw Refused(fmt::format("--gdb {}: not a port number (0 to 65535)", *a.gdb));
        }
        if (!a.time_given) {
            s.ns = sim::kNoTimeLimitNs;
        }
    }
    read_pins_and_names(a, s.opt);
    for (auto [text, name, to] :
         {std::tuple{&a.load_address, "--load-address", &s.opt.load.load_address},
          std::tuple{&a.vector_table, "--vector-table", &s.opt.load.vector_table}}) {
        if (!*text) {
            continue;
        }
        *to = sim::formats::parse_address(**text);
        if (!*to) {
            throw Refused(fmt::format("{} {}: not an address (e.g. 0x08002000)", name,
                                      safe_input::cut(**text, 40)));
        }
    }
    return s;
}

}  // namespace app
