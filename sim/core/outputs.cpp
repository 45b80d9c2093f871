// What a run records, for a person and for tools: the summary, the pin levels as a value change
// dump, the access trace, and the summary as JSON. The writers fill a memory buffer with fmt and
// hand it to the stream in large pieces; the pin statistics are built edge by edge, as the run
// goes when the edges are not kept.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "fault_status.h"
#include "sim_impl.h"

namespace sim {

// ---- Pin statistics ----------------------------------------------------------------------------

// One pin's changes in order: edges, rising-to-rising periods and the high time within each. A
// pulse of no width (two changes in one cycle) is left out, as in the VCD: the last change of a
// cycle is held back until a later cycle shows it stands.
void PinTrack::add(const chip::PinEdge& e) {
    if (held && pending.cycle == e.cycle) {
        pending.level = e.level;
        return;
    }
    if (held) {
        commit(pending);
    }
    pending = e;
    held = true;
}

void PinTrack::commit(const chip::PinEdge& e) {
    if (e.level == level) {
        return;
    }
    ++edges;
    if (!first_edge) {
        first_edge = e.cycle;
    }
    const bool was_high = level == chip::Level::High;
    level = e.level;
    if (e.level == chip::Level::High) {
        ++rising;
        if (rise && fall && *fall > *rise) {
            const std::uint64_t period = e.cycle - *rise, high = *fall - *rise;
            if (run_n != 0 && period == run_period && high == run_high) {
                ++run_n;  // a steady PWM: the same period and duty again
            } else {
                flush_run();
                run_period = period;
                run_high = high;
                run_n = 1;
            }
        }
        rise = e.cycle;
    } else if (was_high) {
        fall = e.cycle;
    }
}

// The periods of the current run, taken into the statistics one by one (one division for all).
void PinTrack::flush_run() {
    if (run_n == 0) {
        return;
    }
    const double duty = static_cast<double>(run_high) / static_cast<double>(run_period);
    period_min = std::min(period_min.value_or(run_period), run_period);
    period_max = std::max(period_max.value_or(run_period), run_period);
    duty_min = periods ? std::min(duty_min, duty) : duty;
    duty_max = periods ? std::max(duty_max, duty) : duty;
    for (std::size_t k = 0; k < run_n; ++k) {
        sum_period += static_cast<double>(run_period);
        sum_duty += duty;
    }
    periods += run_n;
    period_counts[run_period] += run_n;
    run_n = 0;
}

bool PinTrack::same_as(const PinTrack& o) const {
    return level == o.level && held == o.held &&
           (!held || (pending.cycle == o.pending.cycle && pending.level == o.pending.level)) &&
           edges == o.edges && rising == o.rising && first_edge == o.first_edge && rise == o.rise &&
           fall == o.fall && period_min == o.period_min && period_max == o.period_max &&
           sum_period == o.sum_period && sum_duty == o.sum_duty && duty_min == o.duty_min &&
           duty_max == o.duty_max && periods == o.periods && run_period == o.run_period &&
           run_high == o.run_high && run_n == o.run_n && period_counts == o.period_counts;
}

PinStats PinTrack::stats(chip::Pin p) const {
    PinTrack t = *this;
    if (t.held) {
        t.commit(t.pending);
    }
    t.flush_run();
    PinStats ps;
    ps.pin = p;
    ps.name = p.name();
    ps.edges = t.edges;
    ps.rising = t.rising;
    ps.final_level = t.level;
    ps.first_edge = t.first_edge;
    ps.period_min = t.period_min;
    ps.period_max = t.period_max;
    ps.duty_min = t.duty_min;
    ps.duty_max = t.duty_max;
    if (t.periods) {
        ps.period_mean = t.sum_period / static_cast<double>(t.periods);
        ps.duty_mean = t.sum_duty / static_cast<double>(t.periods);
        // the most frequent period; among equals, the shortest
        const auto mode = std::max_element(
            t.period_counts.begin(), t.period_counts.end(), [](const auto& a, const auto& b) {
                return a.second < b.second || (a.second == b.second && a.first > b.first);
            });
        ps.period_mode = mode->first;
        ps.period_mode_share = static_cast<double>(mode->second) / static_cast<double>(t.periods);
    }
    return ps;
}

namespace {

unsigned pin_index(chip::Pin p) {
    return static_cast<unsigned>(p.port) * 16 + p.n;
}

// The pin is configured, as the run ends, as an open-drain output (general purpose or
// alternate function): CNF0 set with MODE not 00 in GPIOx_CRL/CRH.
bool open_drain(const chip::Chip& c, chip::Pin p) {
    const std::uint32_t cr =
        c.peek(chip::map::gpio(static_cast<unsigned>(p.port)) + (p.n < 8 ? 0x00 : 0x04));
    const std::uint32_t bits = (cr >> (4 * (p.n % 8))) & 0xF;
    return (bits & 0x3) != 0 && (bits & 0x4) != 0;
}

}  // namespace

chip::Level pulled_up(chip::Level l, bool pulled) {
    return pulled && l == chip::Level::Z ? chip::Level::High : l;
}

// ---- Summary -----------------------------------------------------------------------------------

Summary Simulator::summary() const {
    const auto& I = *impl_;
    // The same run state gives the same summary: the JSON after the printed summary reuses it.
    const Impl::SummaryKey key{I.cpu.cycles(),
                               I.cpu.instructions(),
                               I.accesses,
                               I.chip.edges().size(),
                               I.chip.reports().size(),
                               I.faults.size(),
                               I.warnings.size(),
                               I.chip.refused_count(),
                               I.end.reason,
                               I.writes};
    if (I.summary_cache && I.summary_cache->first == key) {
        return I.summary_cache->second;
    }
    Summary s;
    s.image = I.img.path();
    s.cycles = I.cpu.cycles();
    s.time_ns = I.time_ns(I.cpu.cycles());
    s.instructions = I.cpu.instructions();
    s.idle_cycles = I.idle_cycles;
    s.handler_cycles =
        I.handler_cycles + (I.cpu.ipsr() != 0 ? I.cpu.cycles() - I.handler_since : 0);
    s.cpu_load = I.cpu.cycles()
                     ? static_cast<double>(s.handler_cycles) / static_cast<double>(I.cpu.cycles())
                     : 0.0;
    s.clocks = I.clocks;
    for (unsigned n = 1; n < kExceptions; ++n) {
        if (I.exc_count[n] == 0) {
            continue;
        }
        const std::uint32_t v = I.img.vector(n);
        s.exceptions.push_back({n, std::string(exception_name(n)), I.img.describe(v & ~1U),
                                I.exc_count[n], I.exc_first[n]});
    }
    s.stack_top = I.stack_top;
    s.stack_size = I.stack_top - I.stack_bottom;
    s.stack_deepest = I.deepest;
    if (I.stack_tracking) {
        const auto bytes = read_memory(I.stack_bottom, I.stack_top - I.stack_bottom);
        const auto nz =
            std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
        if (nz != bytes.end()) {
            const auto at = I.stack_bottom + static_cast<std::uint32_t>(nz - bytes.begin());
            s.stack_deepest = s.stack_deepest ? std::min(*s.stack_deepest, at) : at;
        }
    }
    s.accesses = I.accesses;
    for (const auto& r : I.chip.reports()) {
        s.model_reports.push_back(r.count == 1
                                      ? fmt::format("cycle {}: {}", r.cycle, r.text)
                                      : fmt::format("cycle {}: {} ({} times, the last at cycle {})",
                                                    r.cycle, r.text, r.count, r.last_cycle));
    }
    s.refused = I.chip.refused_count();
    if (!I.chip.reports().empty()) {
        const chip::Report& r = I.chip.reports().front();  // notes come in order of first access
        std::string reg = I.chip.reg_name(r.addr);
        s.first_refused =
            RefusedAccess{r.cycle, r.addr,
                          reg.empty() ? fmt::format("0x{:08X}", r.addr) : std::move(reg), r.text};
    }
    for (const auto& f : I.faults) {
        s.model_reports.push_back("fault: " + f);
    }
    const unsigned exc = I.cpu.ipsr();
    if (I.end.reason == EndReason::Lockup ||
        (I.end.reason != EndReason::Running && exc >= kHardFault && exc <= kUsageFault)) {
        s.fault_status = fault::describe({I.chip.peek(kScbCfsr), I.chip.peek(kScbHfsr),
                                          I.chip.peek(kScbMmfar), I.chip.peek(kScbBfar)});
    }
    s.warnings = I.warnings;
    for (unsigned n = 1; n <= 3; ++n) {
        s.uarts.push_back({n, fmt::format("USART{}", n), I.chip.uart_counts(n)});
    }

    // Pins: from the tracks kept as the run went, or from the kept edges in one pass. An
    // open-drain output that lets go floats (Z) as far as the chip goes; the statistics read it
    // through the pull-up that such a line has on its board (the pad has no pull in output
    // mode): the pulled tracks, which saw each Z as High.
    const std::vector<chip::Pin> pins = recorded_pins();
    if (I.opt.keep_edges) {
        std::array<int, 80> slot;
        slot.fill(-1);
        std::vector<PinTrack> tracks(pins.size());
        std::vector<bool> pulled(pins.size());
        for (std::size_t i = 0; i < pins.size(); ++i) {
            slot[pin_index(pins[i])] = static_cast<int>(i);
            pulled[i] = open_drain(I.chip, pins[i]);
            tracks[i].level = pulled_up(I.initial_levels[pin_index(pins[i])], pulled[i]);
        }
        for (const auto& e : I.chip.edges()) {
            const int k = slot[pin_index(e.pin)];
            if (k < 0) continue;
            const auto u = static_cast<std::size_t>(k);
            tracks[u].add({e.cycle, e.pin, pulled_up(e.level, pulled[u])});
        }
        for (std::size_t i = 0; i < pins.size(); ++i) {
            s.pins.push_back(tracks[i].stats(pins[i]));
        }
    } else {
        for (const chip::Pin& p : pins) {
            const unsigned i = pin_index(p);
            const bool pulled = open_drain(I.chip, p) && !I.pulled_same[i];
            s.pins.push_back((pulled ? I.pulled_tracks : I.tracks)[i].stats(p));
        }
    }

    s.end = I.end;
    if (s.end.reason == EndReason::Running) {
        s.end.reason = EndReason::TimeLimit;
        s.end.cycle = I.cpu.cycles();
        s.end.pc = reg(Reg::PC);
        s.end.where = I.handler_name(s.end.pc);
        s.end.message = fmt::format("time limit: ran {:.3f} ms ({} cycles), core in {}",
                                    s.time_ns / 1e6, I.cpu.cycles(), I.where(s.end.pc));
    }
    I.summary_cache.emplace(key, s);
    return s;
}

// ---- Recordings --------------------------------------------------------------------------------

namespace {

char vcd_level(chip::Level l) {
    switch (l) {
        case chip::Level::Low:
            return '0';
        case chip::Level::High:
            return '1';
        default:
            return 'z';
    }
}

std::string vcd_id(std::size_t i) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + i % 94));
        i /= 94;
    } while (i != 0);
    return id;
}

// Text gathered in memory and written in large pieces.
class Writer {
public:
    explicit Writer(std::ostream& out) : out_(out) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    template <typename... Args>
    void print(fmt::format_string<Args...> f, Args&&... args) {
        fmt::format_to(fmt::appender(buf_), f, std::forward<Args>(args)...);
        if (buf_.size() >= kChunk) flush();
    }
    void put(char c) { buf_.push_back(c); }
    void put(std::string_view s) { buf_.append(s.data(), s.data() + s.size()); }
    void spaces(std::ptrdiff_t n) {
        for (; n > 0; --n) buf_.push_back(' ');
    }
    // A number right-aligned in `width` columns.
    void right(std::uint64_t v, int width) {
        char t[24];
        const auto r = std::to_chars(t, t + sizeof t, v);
        spaces(width - (r.ptr - t));
        buf_.append(t, r.ptr);
    }
    // With three decimals, rounded exactly (as printf's %.3f), right-aligned.
    void right_fixed3(double v, int width) {
        char t[400];
        const auto r = std::to_chars(t, t + sizeof t, v, std::chars_format::fixed, 3);
        spaces(width - (r.ptr - t));
        buf_.append(t, r.ptr);
    }
    // Upper-case hexadecimal, at least `digits` wide with leading zeros.
    void hex(std::uint32_t v, int digits) {
        while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
        char t[8];
        for (int i = digits - 1; i >= 0; --i, v >>= 4) t[i] = "0123456789ABCDEF"[v & 15];
        buf_.append(t, t + digits);
    }
    void line_done() {
        buf_.push_back('\n');
        if (buf_.size() >= kChunk) flush();
    }
    void flush() {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    std::ostream& out_;
    fmt::memory_buffer buf_;
};

// Simulated time of cycles in increasing order: the clock segment moves on with them.
class TimeOf {
public:
    explicit TimeOf(const Simulator::Impl& I) : I_(I) {}
    double ns(std::uint64_t c) {
        const auto& seg = I_.segments;
        while (k_ + 1 < seg.size() && seg[k_ + 1].cycle <= c) ++k_;
        if (seg[k_].cycle > c) return I_.time_ns(c);  // out of order: look it up
        return seg[k_].ns + static_cast<double>(c - seg[k_].cycle) * 1e9 / seg[k_].hz;
    }

private:
    const Simulator::Impl& I_;
    std::size_t k_ = 0;
};

template <typename F>
void to_file(const std::string& path, F&& write) {
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    write(out);
    out.flush();
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace

void Simulator::write_vcd(std::ostream& out) const {
    const auto& I = *impl_;
    const auto pins = recorded_pins();
    std::string module = I.img.path();
    if (const auto slash = module.find_last_of('/'); slash != std::string::npos) {
        module.erase(0, slash + 1);
    }
    if (const auto dot = module.find('.'); dot != std::string::npos) {
        module.erase(dot);
    }
    Writer w(out);
    w.put("$version stm32sim $end\n$timescale 1ns $end\n");
    w.print("$scope module {} $end\n", module.empty() ? "chip" : module);
    std::array<int, 80> slot;
    slot.fill(-1);
    std::vector<char> last(pins.size());
    std::vector<std::string> ids(pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        slot[pin_index(pins[i])] = static_cast<int>(i);
        ids[i] = vcd_id(i);
        w.print("$var wire 1 {} {} $end\n", ids[i], pins[i].name());
    }
    w.put("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (std::size_t i = 0; i < pins.size(); ++i) {
        last[i] = vcd_level(I.initial_levels[pin_index(pins[i])]);
        w.put(last[i]);
        w.put(ids[i]);
        w.put('\n');
    }
    w.put("$end\n");
    // Changes grouped by their time in ns; a pin that changes twice within one ns shows its
    // last level.
    TimeOf time(I);
    std::int64_t t_now = 0;
    std::vector<std::pair<std::size_t, char>> pending;
    auto flush = [&] {
        bool stamped = false;
        for (auto& [i, v] : pending) {
            if (v != last[i]) {
                if (!stamped) {
                    w.print("#{}\n", t_now);
                    stamped = true;
                }
                w.put(v);
                w.put(ids[i]);
                w.put('\n');
                last[i] = v;
            }
        }
        pending.clear();
    };
    for (const auto& e : I.chip.edges()) {
        const int k = slot[pin_index(e.pin)];
        if (k < 0) {
            continue;
        }
        const auto t = static_cast<std::int64_t>(std::llround(time.ns(e.cycle)));
        if (t != t_now) {
            flush();
            t_now = t;
        }
        auto it = std::find_if(pending.begin(), pending.end(), [k](const auto& p) {
            return p.first == static_cast<std::size_t>(k);
        });
        if (it != pending.end()) {
            it->second = vcd_level(e.level);
        } else {
            pending.emplace_back(static_cast<std::size_t>(k), vcd_level(e.level));
        }
    }
    flush();
    const auto t_end = static_cast<std::int64_t>(std::llround(I.time_ns(I.cpu.cycles())));
    w.print("#{}\n", std::max(t_end, t_now));
}

namespace {

constexpr std::string_view kTraceHeader =
    "# cycle        time_us       dir width address    register          value\n";

std::string trace_line(const Simulator::Impl& I, const chip::Access& a) {
    const std::string name = I.chip.reg_name(a.addr);
    return fmt::format("{:>12} {:>14.3f} {} {:>2}    0x{:08X} {:<17} 0x{:0{}X}\n", a.cycle,
                       I.time_ns(a.cycle) / 1000.0, a.dir == chip::Dir::Read ? "R" : "W",
                       a.width * 8, a.addr, name.empty() ? "?" : name, a.value, a.width * 2);
}

}  // namespace

void Simulator::write_trace(std::ostream& out) const {
    const auto& I = *impl_;
    Writer w(out);
    w.put(kTraceHeader);
    std::unordered_map<std::uint32_t, std::string> names;  // the model's name of each address
    TimeOf time(I);
    for (const auto& a : I.chip.log()) {
        auto [it, fresh] = names.try_emplace(a.addr);
        if (fresh) {
            std::string n = I.chip.reg_name(a.addr);
            it->second = n.empty() ? std::string(1, '?') : std::move(n);
        }
        // cycle, time in us, R or W, width in bits, address, register, value
        w.right(a.cycle, 12);
        w.put(' ');
        w.right_fixed3(time.ns(a.cycle) / 1000.0, 14);
        w.put(a.dir == chip::Dir::Read ? " R " : " W ");
        w.right(std::uint64_t{a.width} * 8, 2);
        w.put("    0x");
        w.hex(a.addr, 8);
        w.put(' ');
        w.put(it->second);
        w.spaces(17 - static_cast<std::ptrdiff_t>(it->second.size()));
        w.put(" 0x");
        w.hex(a.value, a.width * 2);
        w.line_done();
    }
}

// An access's time is known when it is served: a change of the core clock at that cycle
// starts its segment there, at the same time.
void Simulator::stream_trace(std::FILE* out) {
    auto& I = *impl_;
    if (out == nullptr) {
        I.chip.set_access_hook(nullptr);
        return;
    }
    fmt::print(out, "{}", kTraceHeader);
    I.chip.set_access_hook(
        [&I, out](const chip::Access& a) { fmt::print(out, "{}", trace_line(I, a)); });
}

void Simulator::write_json(std::ostream& out) const {
    out << summary_json(summary());
}

void Simulator::write_vcd(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_vcd(o); });
}
void Simulator::write_trace(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_trace(o); });
}
void Simulator::write_json(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_json(o); });
}

}  // namespace sim
