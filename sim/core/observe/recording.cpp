// The observers that record a run as it goes (observers.h), so that a long run keeps nothing that
// grows with simulated time: the summary's pin figures counted edge by edge, the VCD's pin changes
// spooled to a scratch file a few bytes each, and the access trace written out access by access.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "sim_impl.h"

namespace sim {

namespace {

constexpr std::size_t kSpoolCheckEvery = 1 << 16;  // edges between checks of the spool's state

unsigned slot_of(const chip::Pin& p) {
    return chip::pin_index(p);
}

// A level as a pull-up on the line reads it: floating reads high.
chip::Level pulled_up(chip::Level l) {
    return l == chip::Level::Z ? chip::Level::High : l;
}

[[noreturn]] void spool_failed() {
    throw std::runtime_error(
        fmt::format("cannot write the VCD's scratch file: {}", std::strerror(errno)));
}

}  // namespace

// ---- Pin figures -------------------------------------------------------------------------------

void PinTally::add(const chip::PinEdge& e) {
    if (held && held->cycle == e.cycle) {
        held->level = e.level;  // a pulse of no width: only the last level of the cycle counts
        return;
    }
    if (held) {
        count(held->cycle, held->level);
    }
    held = e;
}

// One change of the pin, as the summary counts it: rising-to-rising periods and the high time
// within each.
void PinTally::count(std::uint64_t cycle, chip::Level to) {
    if (to == level) {
        return;
    }
    PinStats& ps = stats;
    ++ps.edges;
    if (!ps.first_edge) {
        ps.first_edge = cycle;
    }
    const bool was_high = level == chip::Level::High;
    level = to;
    if (to == chip::Level::High) {
        ++ps.rising;
        if (rise && fall && *fall > *rise) {
            const std::uint64_t period = cycle - *rise;
            const std::uint64_t high = *fall - *rise;
            // A period and high time like the last ones leave the ranges as they are and give
            // the last duty again: a steady PWM output skips the division and the comparisons.
            if (periods == 0 || period != last_period || high != last_high) {
                const double duty = static_cast<double>(high) / static_cast<double>(period);
                ps.period_min = std::min(ps.period_min.value_or(period), period);
                ps.period_max = std::max(ps.period_max.value_or(period), period);
                ps.duty_min = periods ? std::min(ps.duty_min, duty) : duty;
                ps.duty_max = periods ? std::max(ps.duty_max, duty) : duty;
                last_period = period;
                last_high = high;
                last_duty = duty;
            }
            sum_period += static_cast<double>(period);
            sum_duty += last_duty;
            ++periods;
            if (run_n != 0 && period != run_period) {
                flush_run();
            }
            run_period = period;
            ++run_n;
        }
        rise = cycle;
    } else if (was_high) {
        fall = cycle;
    }
}

// The run of equal periods into the histogram, as many counts of its period at once.
void PinTally::flush_run() {
    if (run_n == 0) {
        return;
    }
    if (auto it = period_counts.find(run_period); it != period_counts.end()) {
        it->second += run_n;
    } else if (period_counts.size() < kTalliedPeriods) {
        period_counts.emplace(run_period, run_n);
    }
    run_n = 0;
}

bool PinTally::same_as(const PinTally& o) const {
    const auto same_held = [](const std::optional<chip::PinEdge>& a,
                              const std::optional<chip::PinEdge>& b) {
        return a.has_value() == b.has_value() &&
               (!a || (a->cycle == b->cycle && a->level == b->level));
    };
    return level == o.level && same_held(held, o.held) && stats.edges == o.stats.edges &&
           stats.rising == o.stats.rising && stats.first_edge == o.stats.first_edge &&
           stats.period_min == o.stats.period_min && stats.period_max == o.stats.period_max &&
           stats.duty_min == o.stats.duty_min && stats.duty_max == o.stats.duty_max &&
           rise == o.rise && fall == o.fall && sum_period == o.sum_period &&
           sum_duty == o.sum_duty && periods == o.periods && run_period == o.run_period &&
           run_n == o.run_n && last_period == o.last_period && last_high == o.last_high &&
           last_duty == o.last_duty && period_counts == o.period_counts;
}

PinStats PinTally::result() const {
    PinTally t = *this;
    if (t.held) {
        t.count(t.held->cycle, t.held->level);
    }
    t.flush_run();
    PinStats ps = t.stats;
    ps.final_level = t.level;
    if (t.periods) {
        const auto n = static_cast<double>(t.periods);
        ps.period_mean = t.sum_period / n;
        ps.duty_mean = t.sum_duty / n;
        const auto mode = std::max_element(
            t.period_counts.begin(), t.period_counts.end(), [](const auto& a, const auto& b) {
                return a.second < b.second || (a.second == b.second && a.first > b.first);
            });
        ps.period_mode = mode->first;
        ps.period_mode_share = static_cast<double>(mode->second) / n;
    }
    return ps;
}

// ---- Each pin change ---------------------------------------------------------------------------

void PinFigures::on_pin_edge(const chip::PinEdge& e) {
    const unsigned slot = slot_of(e.pin);
    const bool z = e.level == chip::Level::Z;
    if (same_[slot] && z) {  // the two part here
        pulled_[slot] = tallies_[slot];
        same_[slot] = false;
    }
    tallies_[slot].add(e);
    if (!same_[slot]) {
        pulled_[slot].add({e.cycle, e.pin, pulled_up(e.level)});
        same_[slot] = !z && pulled_[slot].same_as(tallies_[slot]);
    }
}

void PinFigures::restart(const std::array<chip::Level, chip::kPinCount>& levels) {
    for (unsigned i = 0; i < chip::kPinCount; ++i) {
        tallies_[i] = PinTally{};
        tallies_[i].level = levels[i];
        pulled_[i] = PinTally{};
        pulled_[i].level = pulled_up(levels[i]);
        same_[i] = pulled_[i].level == tallies_[i].level;
    }
}

PinStats PinFigures::result(unsigned slot, bool pulled) const {
    return (pulled && !same_[slot] ? pulled_ : tallies_)[slot].result();
}

void EdgeSpool::start(std::FILE* file, const std::vector<chip::Pin>& pins) {
    file_ = file;
    cycle_ = 0;
    kept_.fill(pins.empty());
    for (const chip::Pin& p : pins) {
        kept_[slot_of(p)] = true;
    }
}

void EdgeSpool::on_pin_edge(const chip::PinEdge& e) {
    const unsigned slot = slot_of(e.pin);
    if (!kept_[slot]) {
        return;
    }
    std::uint8_t b[11];
    std::size_t n = 0;
    b[n++] = static_cast<std::uint8_t>(slot * 3 + static_cast<unsigned>(e.level));
    std::uint64_t delta = e.cycle - cycle_;
    cycle_ = e.cycle;
    while (delta >= 0x80) {
        b[n++] = static_cast<std::uint8_t>(0x80 | (delta & 0x7F));
        delta >>= 7;
    }
    b[n++] = static_cast<std::uint8_t>(delta);
    if (std::fwrite(b, 1, n, file_) != n ||
        (++count_ % kSpoolCheckEvery == 0 && std::ferror(file_))) {
        spool_failed();
    }
}

void EdgeSpool::restart() {
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), 0) != 0 ||
        std::fseek(file_, 0, SEEK_SET) != 0) {
        spool_failed();
    }
    cycle_ = 0;
}

void EdgeSpool::for_each(const std::function<void(const chip::PinEdge&)>& fn) const {
    if (std::fflush(file_) != 0 || std::ferror(file_) || std::fseek(file_, 0, SEEK_SET) != 0) {
        spool_failed();
    }
    std::uint64_t cycle = 0;
    for (int c = std::getc(file_); c != EOF; c = std::getc(file_)) {
        const auto code = static_cast<unsigned>(c);
        std::uint64_t delta = 0;
        unsigned shift = 0;
        int d = 0;
        do {
            d = std::getc(file_);
            if (d == EOF || shift > 63) {
                throw std::runtime_error("the VCD's scratch file ends in the middle of a change");
            }
            delta |= std::uint64_t{static_cast<unsigned>(d) & 0x7FU} << shift;
            shift += 7;
        } while ((d & 0x80) != 0);
        cycle += delta;
        fn({cycle,
            {static_cast<chip::Port>(code / 3 / 16), static_cast<std::uint8_t>(code / 3 % 16)},
            static_cast<chip::Level>(code % 3)});
    }
    if (std::ferror(file_) || std::fseek(file_, 0, SEEK_END) != 0) {
        spool_failed();
    }
}

// The VCD's changes: from the spool, else from the chip's record of every edge.
void Simulator::Impl::for_each_edge(const std::function<void(const chip::PinEdge&)>& fn) const {
    if (spool.on()) {
        spool.for_each(fn);
        return;
    }
    for (const auto& e : chip.edges()) {
        fn(e);
    }
}

// ---- The trace -----------------------------------------------------------------------------

namespace {

// Appends v right-aligned in width w (std::to_chars leaves no padding of its own).
template <typename T>
void put_right(std::string& out, T v, std::size_t w, int base = 10) {
    char b[24];
    const auto r = std::to_chars(std::begin(b), std::end(b), v, base);
    const auto n = static_cast<std::size_t>(r.ptr - b);
    if (n < w) {
        out.append(w - n, ' ');
    }
    out.append(b, n);
}

// Appends v in w upper-case hex digits, zero-padded.
void put_hex(std::string& out, std::uint32_t v, std::size_t w) {
    char b[8];
    std::size_t n = 0;
    do {
        b[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    if (n < w) {
        out.append(w - n, '0');
    }
    while (n > 0) {
        out.push_back(b[--n]);
    }
}

}  // namespace

// One line of the trace, appended to out: formatted by hand, since the trace has a line per
// access and a general formatter per line costs several times the run that made the access.
void Simulator::Impl::append_trace_line(std::string& out, const chip::Access& a) const {
    put_right(out, a.cycle, 12);
    out.push_back(' ');
    char b[48];
    const auto r = std::to_chars(std::begin(b), std::end(b), time_ns(a.cycle) / 1000.0,
                                 std::chars_format::fixed, 3);
    const auto n = static_cast<std::size_t>(r.ptr - b);
    if (n < 14) {
        out.append(14 - n, ' ');
    }
    out.append(b, n);
    out.append(a.dir == chip::Dir::Read ? " R " : " W ");
    put_right(out, a.width * 8U, 2);
    out.append("    0x");
    put_hex(out, a.addr, 8);
    out.push_back(' ');
    const std::string name = chip.reg_name(a.addr);
    const std::string_view shown = name.empty() ? std::string_view{"?"} : std::string_view{name};
    out.append(shown);
    if (shown.size() < 17) {
        out.append(17 - shown.size(), ' ');
    }
    out.append(" 0x");
    put_hex(out, a.value, static_cast<std::size_t>(a.width) * 2U);
    out.push_back('\n');
}

void TraceWriter::start(std::FILE* out) {
    out_ = out;
    if (out_ != nullptr) {
        fmt::print(out_, "{}", kTraceHeader);
    }
}

void TraceWriter::on_access(const chip::Access& a) {
    line_.clear();
    sim_.append_trace_line(line_, a);
    if (std::fwrite(line_.data(), 1, line_.size(), out_) != line_.size()) {
        throw std::system_error(errno, std::generic_category(), "cannot write the trace");
    }
}

void TraceWriter::restart() {
    if (std::fflush(out_) != 0 || ::ftruncate(::fileno(out_), 0) != 0 ||
        std::fseek(out_, 0, SEEK_SET) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot restart the trace");
    }
    fmt::print(out_, "{}", kTraceHeader);
}

// Reset: the recordings start again with the chip's levels at reset.
void Simulator::Impl::restart_recordings() {
    figures.restart(initial_levels);
    if (spool.on()) {
        spool.restart();
    }
    if (tracing) {
        trace.restart();
    }
}

// ---- The public side -------------------------------------------------------------------------

// Each is an observer of the chip's edges while it has something to do.
void Simulator::on_pin_edge(std::function<void(const chip::PinEdge&)> fn) {
    auto& I = *impl_;
    I.chip.unobserve(I.edge_fn);
    I.edge_fn.fn = std::move(fn);
    if (I.edge_fn.fn) {
        I.chip.observe(I.edge_fn, chip::kPinEdges);
    }
}

void Simulator::spool_edges(std::FILE* spool) {
    auto& I = *impl_;
    I.chip.unobserve(I.spool);
    I.spool.start(spool, I.opt.pins);
    if (spool != nullptr) {
        I.chip.observe(I.spool, chip::kPinEdges);
    }
}

}  // namespace sim
