// The --drive forms: a pulse train or a file of level changes, read into a PinDrive.
#include "drive_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli_parse.h"
#include "safe_input.h"

namespace app {

using sim::PinDrive;

namespace {

std::string_view trim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
}

// A time from reset: a duration, or 0 (with a unit or without).
std::optional<double> parse_time(std::string_view text) {
    const std::string_view t = trim(text);
    if (t == "0" || t == "0s" || t == "0ms" || t == "0us" || t == "0ns") return 0.0;
    return parse_duration(t);
}

std::optional<PinDrive> parse_pulse(std::string_view spec, PinDrive d, std::string& error) {
    bool high = false, low = false, from = false;
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
        bool* seen = key == "high" ? &high : key == "low" ? &low : key == "from" ? &from : nullptr;
        if (seen == nullptr || eq == std::string_view::npos) {
            error = fmt::format(
                "'{}' is not high=, low= or from= (e.g. "
                "pulse:high=1500us,low=18500us,from=10ms)",
                item);
            return std::nullopt;
        }
        if (*seen) {
            error = fmt::format("{}= given twice", key);
            return std::nullopt;
        }
        *seen = true;
        const std::optional<double> ns = key == "from" ? parse_time(value) : parse_duration(value);
        if (!ns) {
            error = fmt::format("{}={}: not a {} (e.g. 1500us, 10ms)", key, value,
                                key == "from" ? "time" : "positive duration");
            return std::nullopt;
        }
        (key == "high" ? d.high_ns : key == "low" ? d.low_ns : d.from_ns) = *ns;
    }
    if (!high || !low) {
        error = fmt::format(
            "a pulse needs high= and low= (e.g. "
            "pulse:high=1500us,low=18500us,from=10ms)");
        return std::nullopt;
    }
    return d;
}

std::optional<PinDrive> parse_file(const std::string& path, PinDrive d, std::string& error) {
    // Opened once, checked on its descriptor (a regular file, not a FIFO or a device), its size
    // checked before anything is read, and read from that descriptor.
    std::string text;
    try {
        safe_input::InputFile file(path);
        if (file.size() > kMaxDriveFile) {
            error = fmt::format("{}: {} bytes, more than a file of levels can be ({} MiB at most)",
                                safe_input::printable(path), file.size(), kMaxDriveFile >> 20);
            return std::nullopt;
        }
        text = file.read(kMaxDriveFile);
    } catch (const safe_input::InputError& e) {
        error = fmt::format("cannot read {}", e.what());
        return std::nullopt;
    }
    const std::string name = safe_input::printable(path);
    // One change per line at most: reserved at once, not grown by doubling.
    d.changes.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    const std::string_view all = text;
    unsigned n = 0, last_line = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t nl = std::min(all.find('\n', at), all.size());
        std::string_view v = all.substr(at, nl - at);
        at = nl + 1;
        ++n;
        v = trim(v.substr(0, v.find('#')));
        if (v.empty()) continue;
        const std::size_t sp = v.find_first_of(" \t");
        const std::optional<double> ns =
            sp == std::string_view::npos ? std::nullopt : parse_time(v.substr(0, sp));
        const std::string_view level = sp == std::string_view::npos ? "" : trim(v.substr(sp));
        chip::Level l = chip::Level::Z;
        if (level == "0") {
            l = chip::Level::Low;
        } else if (level == "1") {
            l = chip::Level::High;
        } else if (level != "z" && level != "Z") {
            error = fmt::format("{}:{}: {} is not 'time level' (e.g. '10ms 1'; level 0, 1 or z)",
                                name, n, safe_input::quoted(v));
            return std::nullopt;
        }
        if (!ns) {
            error = fmt::format("{}:{}: {} is not a time (e.g. 10ms, 250us)", name, n,
                                safe_input::quoted(v.substr(0, sp)));
            return std::nullopt;
        }
        if (!d.changes.empty() && *ns < d.changes.back().first) {
            error = fmt::format(
                "{}:{}: {} is earlier than the time on line {}: times must not go "
                "backwards",
                name, n, safe_input::cut(v.substr(0, sp)), last_line);
            return std::nullopt;
        }
        d.changes.emplace_back(*ns, l);
        last_line = n;
    }
    if (d.changes.empty()) {
        error = fmt::format("{}: no 'time level' line", name);
        return std::nullopt;
    }
    d.changes.shrink_to_fit();
    return d;
}

}  // namespace

std::optional<PinDrive> parse_drive(std::string_view text, std::string& error) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        error = "expected PIN=pulse:... or PIN=file:PATH (e.g. PA0=pulse:high=1500us,low=18500us)";
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, eq);
    const std::optional<chip::Pin> pin = parse_pin(name);
    if (!pin) {
        error = fmt::format("{} is not a pin of the part (PA0 to PE15)", name);
        return std::nullopt;
    }
    PinDrive d;
    d.pin = *pin;
    const std::string_view what = text.substr(eq + 1);
    if (what.starts_with("pulse:")) return parse_pulse(what.substr(6), d, error);
    if (what.starts_with("file:") && what.size() > 5) {
        return parse_file(std::string(what.substr(5)), d, error);
    }
    error = fmt::format("'{}' is neither pulse:high=..,low=..,from=.. nor file:PATH", what);
    return std::nullopt;
}

}  // namespace app
