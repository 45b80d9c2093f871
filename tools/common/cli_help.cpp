#include "cli_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "version.h"  // generated: kGitDescribe

namespace cli {

const char* version() {
    return kGitDescribe;
}

void add_version(CLI::App& app, std::string_view tool) {
    app.set_version_flag("--version", fmt::format("{} {}", tool, version()),
                         "Print the version (git describe of the sources) and exit");
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment: two neighbours swapped ("--gbd" for "--gdb") count as one edit.
    const std::size_t w = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * w);
    for (std::size_t i = 0; i <= a.size(); ++i) d[i * w] = i;
    std::iota(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(w), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            std::size_t v = std::min(
                {d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, d[(i - 1) * w + j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                v = std::min(v, d[(i - 2) * w + j - 2] + 1);
            }
            d[i * w + j] = v;
        }
    }
    return d[a.size() * w + b.size()];
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view without_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}

}  // namespace

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
    const std::string w = lower(without_dashes(word));
    if (w.empty()) {
        return std::nullopt;
    }
    const std::size_t limit = w.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    std::size_t best_d = limit + 1;
    bool tie = false;
    std::vector<const std::string*> prefixed;
    for (const std::string& c : candidates) {
        const std::string lc = lower(without_dashes(c));
        if (lc == w) {
            return c;
        }
        if (w.size() >= 2 && lc.starts_with(w)) {
            prefixed.push_back(&c);
        }
        const std::size_t d = edit_distance(w, lc);
        if (d < best_d) {
            best = c;
            best_d = d;
            tie = false;
        } else if (d == best_d) {
            tie = true;
        }
    }
    if (best && !tie) {
        return best;
    }
    if (prefixed.size() == 1) {
        return *prefixed.front();
    }
    return std::nullopt;
}

std::vector<std::string> long_options(const CLI::App& app) {
    std::vector<std::string> out;
    for (const CLI::Option* o : app.get_options()) {
        for (const std::string& n : o->get_lnames()) out.push_back("--" + n);
    }
    return out;
}

std::optional<std::string> extras_text(const CLI::App& app, std::string_view tool) {
    const std::vector<std::string> extra = app.remaining();
    if (extra.empty()) {
        return std::nullopt;
    }
    // An unknown option first: the words after it were probably its value.
    for (const std::string& e : extra) {
        if (e.size() < 2 || e.front() != '-' || e == "--") {
            continue;
        }
        const std::string name = e.substr(0, e.find('='));
        if (const auto near = nearest(name, long_options(app))) {
            return fmt::format("unknown option '{}'; did you mean '{}'? ({} --help)", name, *near,
                               tool);
        }
        return fmt::format("unknown option '{}' ({} --help)", name, tool);
    }
    return fmt::format("unexpected argument '{}' ({} --help)", extra.front(), tool);
}

std::string parse_error_text(const CLI::App& app, const CLI::ParseError& e, std::string_view tool) {
    if (auto t = extras_text(app, tool)) {
        return *t;
    }
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // "--time: 1 required TEXT missing"
        const std::string name = what.substr(0, what.find(':'));
        return fmt::format("{}: a value is missing ({} --help)", name, tool);
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        // "IMAGE.elf is required"
        return fmt::format("{} ({} --help)", what, tool);
    }
    return fmt::format("{} ({} --help)", what, tool);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_list(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values) {
        std::string_view rest = v;
        while (true) {
            const auto comma = rest.find(',');
            out.emplace_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t lo,
                                          std::uint64_t hi) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || text.front() == '+' || ec != std::errc{} ||
        end != text.data() + text.size() || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

}  // namespace cli
