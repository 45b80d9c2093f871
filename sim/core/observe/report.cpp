// The end-of-run summary as text and as JSON.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "safe_input.h"
#include "simulator.h"

namespace sim {

namespace {

std::string mhz(std::uint32_t hz) {
    if (hz % 1000000 == 0) {
        return fmt::format("{} MHz", hz / 1000000);
    }
    return fmt::format("{:.3f} MHz", hz / 1e6);
}

// "115200 baud (BRR 0x271 at 72 MHz), 8N1"; "no baud clock (BRR 0x0 at 8 MHz), 8N1".
std::string uart_line_text(const UartStats& u) {
    const std::string brr = fmt::format("BRR 0x{:X} at {}", u.brr, mhz(u.pclk_hz));
    if (u.brr < 16) {
        return fmt::format("no baud clock ({}), {}", brr, u.format);
    }
    return fmt::format("{:.0f} baud ({}), {}", u.baud, brr, u.format);
}

std::string duration(double ns) {
    if (ns >= 1e9) return fmt::format("{:.6f} s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.3f} ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.3f} us", ns / 1e3);
    return fmt::format("{:.0f} ns", ns);
}

// Cycles at HCLK of the final tree, as time: periods are measured once the clock is settled.
std::string cycles_as_time(double cycles, std::uint32_t hz) {
    return hz ? duration(cycles * 1e9 / hz) : "?";
}

std::string tree_text(const chip::ClockTree& t) {
    std::string src = t.sysclk_source;
    if (src == "PLL") {
        src = fmt::format("PLL ({} x{})", t.pll_source, t.pll_mul);
    }
    return fmt::format(
        "SYSCLK {} from {}, HCLK {}, PCLK1 {}, PCLK2 {}, timers {}/{}; flash {} wait state{}, "
        "prefetch {}",
        mhz(t.sysclk), src, mhz(t.hclk), mhz(t.pclk1), mhz(t.pclk2), mhz(t.timclk_apb1),
        mhz(t.timclk_apb2), t.flash_latency, t.flash_latency == 1 ? "" : "s",
        t.prefetch ? "on" : "off");
}

std::string percent(double share) {
    const double p = share * 100;
    if (p != 0 && p < 0.01) {
        return fmt::format("{:.2g}%", p);
    }
    return fmt::format("{:.2f}%", p);
}

const char* level_text(chip::Level l) {
    switch (l) {
        case chip::Level::Low:
            return "low";
        case chip::Level::High:
            return "high";
        default:
            return "floating";
    }
}

const char* reason_text(EndReason r) {
    switch (r) {
        case EndReason::Running:
            return "running";
        case EndReason::TimeLimit:
            return "time_limit";
        case EndReason::HandlerSpin:
            return "handler_spin";
        case EndReason::Stall:
            return "stall";
        case EndReason::Lockup:
            return "lockup";
        case EndReason::Error:
            return "error";
        case EndReason::BadInput:
            return "bad_input";
        case EndReason::SemihostExit:
            return "semihost_exit";
        case EndReason::Interrupted:
            return "interrupted";
    }
    return "error";
}

// A JSON string of `s` as the summary shows it (safe_input::printable: control bytes and bytes
// that are not valid UTF-8 as the text \xHH), so that the JSON stays valid UTF-8 and a value
// reads as its summary line does.
std::string json_str(std::string_view s) {
    std::string out = "\"";
    for (const char ch : safe_input::printable(s)) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out + "\"";
}

std::string json_num(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    return fmt::format("{}", v);
}

template <typename T>
std::string json_opt(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : "null";
}

}  // namespace

std::string demangle_names(std::string_view text) {
    auto symbol_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = text.compare(i, 2, "_Z") == 0 && (i == 0 || !symbol_char(text[i - 1]));
        if (!starts) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && symbol_char(text[end])) ++end;
        // a sentence's full stop is no part of the name
        std::size_t len = end - i;
        while (len > 2 && text[i + len - 1] == '.') --len;
        const std::string word(text.substr(i, len));
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> plain(
            abi::__cxa_demangle(word.c_str(), nullptr, nullptr, &status), &std::free);
        out += status == 0 && plain ? std::string(plain.get()) : word;
        i += len;
    }
    return out;
}

std::string format_summary(const Summary& s) {
    std::string out;
    // Every line made printable: names from the image's symbols and paths reach the terminal
    // with their control bytes shown as \xHH.
    auto line = [&](std::string_view label, const std::string& text) {
        out += fmt::format("{:<9}{}\n", label, safe_input::printable(demangle_names(text)));
    };
    const std::uint32_t hz = s.clocks.empty() ? 0 : s.clocks.back().tree.hclk;
    line("image", fmt::format("{}, {} simulated", s.image, duration(s.time_ns)));

    // Clock tree: where it ended up and when it got there.
    if (!s.clocks.empty()) {
        const auto& last = s.clocks.back();
        line("clock", tree_text(last.tree));
        // the first change that gave the final core clock
        const auto reached = std::find_if(s.clocks.begin(), s.clocks.end(), [&](const auto& c) {
            return c.tree.sysclk == last.tree.sysclk &&
                   std::string_view(c.tree.sysclk_source) == last.tree.sysclk_source;
        });
        if (s.clocks.size() == 1) {
            line("", "the reset configuration, never changed");
        } else if (reached == s.clocks.begin()) {
            line("", fmt::format("SYSCLK stayed at {} from {} all run; the tree last changed at "
                                 "cycle {} ({})",
                                 mhz(last.tree.sysclk), last.tree.sysclk_source, last.cycle,
                                 duration(last.ns)));
        } else {
            line("", fmt::format("{} from {} since cycle {} ({}); the tree last changed at cycle "
                                 "{} ({})",
                                 mhz(last.tree.sysclk), last.tree.sysclk_source, reached->cycle,
                                 duration(reached->ns), last.cycle, duration(last.ns)));
        }
    }

    if (s.exceptions.empty()) {
        line("irq", "none taken");
    }
    bool first = true;
    for (const auto& e : s.exceptions) {
        const std::string what = e.number >= 16
                                     ? fmt::format("{} (IRQ {})", e.name, e.number - 16)
                                     : fmt::format("{} (exception {})", e.name, e.number);
        line(first ? "irq" : "", fmt::format("{:<22} -> {:<20} {:>8} taken, first at cycle {}",
                                             what, e.handler, e.count, e.first_cycle));
        first = false;
    }

    line("cpu", fmt::format("{} instructions, {} cycles; in handlers {} cycles, CPU load {}; idle "
                            "(skipped) {} cycles",
                            s.instructions, s.cycles, s.handler_cycles, percent(s.cpu_load),
                            s.idle_cycles));
    if (s.stack_deepest) {
        const std::uint32_t used = s.stack_top - *s.stack_deepest;
        line("stack",
             fmt::format("{} of {} bytes used ({:.0f}%), deepest byte written 0x{:08X}", used,
                         s.stack_size, 100.0 * used / s.stack_size, *s.stack_deepest));
    } else {
        line("stack", fmt::format("no stack byte written (of {} bytes below 0x{:08X})",
                                  s.stack_size, s.stack_top));
    }

    if (s.pins.empty()) {
        line("pins", "no output pin configured");
    }
    first = true;
    for (const auto& p : s.pins) {
        std::string text;
        if (p.edges == 0) {
            text = fmt::format("{:<5} no edge, {}", p.name, level_text(p.final_level));
        } else if (!p.period_min) {
            text = fmt::format("{:<5} {} edge{}, first at cycle {}, ends {}", p.name, p.edges,
                               p.edges == 1 ? "" : "s", *p.first_edge, level_text(p.final_level));
        } else if (*p.period_min == *p.period_max) {
            text =
                fmt::format("{:<5} {} edges, period {} cycles ({}), duty {:.2f}%", p.name, p.edges,
                            *p.period_min, cycles_as_time(*p.period_min, hz), p.duty_mean * 100);
            if (p.duty_max - p.duty_min > 1e-9) {
                text +=
                    fmt::format(" (min {:.2f}%, max {:.2f}%)", p.duty_min * 100, p.duty_max * 100);
            }
        } else {
            text = fmt::format(
                "{:<5} {} edges, period {} cycles ({}) for {:.1f}% of periods, {}..{} in all "
                "(mean {:.1f}); duty mean {:.2f}% (min {:.2f}%, max {:.2f}%)",
                p.name, p.edges, *p.period_mode, cycles_as_time(*p.period_mode, hz),
                p.period_mode_share * 100, *p.period_min, *p.period_max, p.period_mean,
                p.duty_mean * 100, p.duty_min * 100, p.duty_max * 100);
        }
        line(first ? "pins" : "", text);
        first = false;
    }

    first = true;
    for (const auto& u : s.uarts) {
        const auto& c = u.counts;
        if (c.sent + c.received + c.lost + c.waiting == 0) {
            continue;
        }
        line(first ? "uart" : "",
             fmt::format("{:<7}{} byte{} sent; {} received, {} lost, {} still to come; {}", u.name,
                         c.sent, c.sent == 1 ? "" : "s", c.received, c.lost, c.waiting,
                         uart_line_text(u)));
        first = false;
    }

    first = true;
    for (const auto& w : s.watched) {
        line(first ? "watch" : "",
             fmt::format("{} = {} (0x{:0{}X}), {} byte{} at 0x{:08X}", w.name, w.value, w.value,
                         2 * w.size, w.size, w.size == 1 ? "" : "s", w.addr));
        first = false;
    }

    if (!s.model_reports.empty()) {
        constexpr std::size_t kShown = 5;
        const auto faults = std::count_if(s.model_reports.begin(), s.model_reports.end(),
                                          [](const auto& r) { return r.starts_with("fault: "); });
        std::string head = fmt::format("{} refused or partly ignored access{}", s.refused,
                                       s.refused == 1 ? "" : "es");
        if (s.allowed != 0) {
            head += s.allowed == s.refused
                        ? std::string(", all allowed (--allow)")
                        : fmt::format(", {} of them allowed (--allow)", s.allowed);
        }
        if (faults != 0) {
            head += fmt::format(", {} fault{}", faults, faults == 1 ? "" : "s");
        }
        line("notes", head);
        for (std::size_t i = 0; i < s.model_reports.size() && i < kShown; ++i) {
            line("", s.model_reports[i]);
        }
        if (s.model_reports.size() > kShown) {
            line("", fmt::format("... and {} more", s.model_reports.size() - kShown));
        }
    }
    first = true;
    for (const auto& f : s.fault_status) {
        line(first ? "fault" : "", f);
        first = false;
    }
    first = true;
    for (const auto& w : s.warnings) {
        line(first ? "warning" : "", w);
        first = false;
    }
    std::string end = s.end.message;
    if (s.exit_code() == kExitRefused) {
        end += "; " + refused_text(s);
    }
    line("end", fmt::format("{} (exit {})", end, s.exit_code()));
    return out;
}

std::string refused_text(const Summary& s) {
    if (!s.first_refused) {
        return "no refused access";
    }
    const std::uint64_t n = s.refused - s.allowed;
    return safe_input::printable(fmt::format(
        "{} refused or partly ignored access{}{}, the first to {} at cycle {}: {}", n,
        n == 1 ? "" : "es", s.allowed != 0 ? fmt::format(" (and {} allowed)", s.allowed) : "",
        s.first_refused->reg, s.first_refused->cycle, demangle_names(s.first_refused->text)));
}

std::string summary_json(const Summary& s) {
    std::string o = "{\n";
    o += fmt::format("  \"image\": {},\n", json_str(s.image));
    o += fmt::format("  \"cycles\": {},\n  \"time_ns\": {},\n  \"instructions\": {},\n", s.cycles,
                     json_num(s.time_ns), s.instructions);
    o += fmt::format("  \"idle_cycles\": {},\n  \"handler_cycles\": {},\n  \"cpu_load\": {},\n",
                     s.idle_cycles, s.handler_cycles, json_num(s.cpu_load));
    o += "  \"clocks\": [";
    for (std::size_t i = 0; i < s.clocks.size(); ++i) {
        const auto& c = s.clocks[i];
        const auto& t = c.tree;
        o += fmt::format(
            "{}\n    {{\"cycle\": {}, \"ns\": {}, \"sysclk\": {}, \"hclk\": {}, \"pclk1\": {}, "
            "\"pclk2\": {}, "
            "\"timclk_apb1\": {}, \"timclk_apb2\": {}, \"sysclk_source\": {}, \"pll_source\": {}, "
            "\"pll_mul\": {}, \"flash_latency\": {}, \"prefetch\": {}, \"hsi_on\": {}, "
            "\"hse_on\": {}, \"pll_on\": {}}}",
            i ? "," : "", c.cycle, json_num(c.ns), t.sysclk, t.hclk, t.pclk1, t.pclk2,
            t.timclk_apb1, t.timclk_apb2, json_str(t.sysclk_source ? t.sysclk_source : ""),
            json_str(t.pll_source ? t.pll_source : ""), t.pll_mul, t.flash_latency, t.prefetch,
            t.hsi_on, t.hse_on, t.pll_on);
    }
    o += "\n  ],\n  \"exceptions\": [";
    for (std::size_t i = 0; i < s.exceptions.size(); ++i) {
        const auto& e = s.exceptions[i];
        o += fmt::format(
            "{}\n    {{\"number\": {}, \"irq\": {}, \"name\": {}, \"handler\": {}, \"count\": {}, "
            "\"first_cycle\": {}}}",
            i ? "," : "", e.number,
            e.number >= 16 ? fmt::format("{}", e.number - 16) : std::string("null"),
            json_str(e.name), json_str(e.handler), e.count, e.first_cycle);
    }
    o += "\n  ],\n";
    o += fmt::format("  \"stack\": {{\"top\": {}, \"size\": {}, \"deepest\": {}, \"used\": {}}},\n",
                     s.stack_top, s.stack_size, json_opt(s.stack_deepest),
                     s.stack_deepest ? fmt::format("{}", s.stack_top - *s.stack_deepest) : "0");
    o += "  \"pins\": [";
    for (std::size_t i = 0; i < s.pins.size(); ++i) {
        const auto& p = s.pins[i];
        o += fmt::format(
            "{}\n    {{\"pin\": {}, \"edges\": {}, \"rising\": {}, \"first_edge\": {}, "
            "\"final_level\": {}, \"period_min\": {}, \"period_max\": {}, \"period_mean\": {}, "
            "\"period_mode\": {}, \"period_mode_share\": {}, "
            "\"duty_mean\": {}, \"duty_min\": {}, \"duty_max\": {}}}",
            i ? "," : "", json_str(p.name), p.edges, p.rising, json_opt(p.first_edge),
            json_str(level_text(p.final_level)), json_opt(p.period_min), json_opt(p.period_max),
            json_num(p.period_mean), json_opt(p.period_mode), json_num(p.period_mode_share),
            json_num(p.duty_mean), json_num(p.duty_min), json_num(p.duty_max));
    }
    o += "\n  ],\n";
    o += fmt::format("  \"accesses\": {},\n  \"notes\": [", s.accesses);
    for (std::size_t i = 0; i < s.model_reports.size(); ++i) {
        o += fmt::format("{}\n    {}", i ? "," : "", json_str(s.model_reports[i]));
    }
    o += "\n  ],\n  \"fault_status\": [";
    for (std::size_t i = 0; i < s.fault_status.size(); ++i) {
        o += fmt::format("{}\n    {}", i ? "," : "", json_str(s.fault_status[i]));
    }
    o += "\n  ],\n  \"warnings\": [";
    for (std::size_t i = 0; i < s.warnings.size(); ++i) {
        o += fmt::format("{}\n    {}", i ? "," : "", json_str(s.warnings[i]));
    }
    o += "\n  ],\n";
    o += fmt::format("  \"refused\": {{\"count\": {}, \"allowed\": {}, \"first\": ", s.refused,
                     s.allowed);
    if (const auto& f = s.first_refused) {
        o += fmt::format("{{\"cycle\": {}, \"address\": {}, \"register\": {}, \"note\": {}}}}},\n",
                         f->cycle, f->addr, json_str(f->reg), json_str(f->text));
    } else {
        o += "null},\n";
    }
    o += "  \"uarts\": [";
    for (std::size_t i = 0; i < s.uarts.size(); ++i) {
        const auto& u = s.uarts[i];
        o += fmt::format(
            "{}\n    {{\"usart\": {}, \"sent\": {}, \"received\": {}, \"lost\": {}, "
            "\"waiting\": {}, \"baud\": {}, \"brr\": {}, \"pclk_hz\": {}, \"format\": {}}}",
            i ? "," : "", json_str(u.name), u.counts.sent, u.counts.received, u.counts.lost,
            u.counts.waiting, u.brr >= 16 ? fmt::format("{:.0f}", u.baud) : "null", u.brr,
            u.pclk_hz, json_str(u.format));
    }
    o += "\n  ],\n  \"watch\": [";
    for (std::size_t i = 0; i < s.watched.size(); ++i) {
        const auto& w = s.watched[i];
        o += fmt::format("{}\n    {{\"name\": {}, \"address\": {}, \"size\": {}, \"value\": {}}}",
                         i ? "," : "", json_str(w.name), w.addr, w.size, w.value);
    }
    o += "\n  ],\n";
    o += fmt::format(
        "  \"end\": {{\"reason\": {}, \"message\": {}, \"pc\": {}, \"cycle\": {}, \"where\": {}, "
        "\"exit_code\": {}}}\n",
        json_str(reason_text(s.end.reason)), json_str(s.end.message), s.end.pc, s.end.cycle,
        json_str(s.end.where), s.exit_code());
    o += "}\n";
    return o;
}

}  // namespace sim
