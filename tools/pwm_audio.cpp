#include "pwm_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace tools {

namespace {

// Words longer than this are no part of a VCD written by a tool: refused, so that a file without
// whitespace cannot make the reader hold it whole.
constexpr std::size_t kMaxWord = 1024;
// Signals declared, at most; the simulator records at most 80 pins.
constexpr std::size_t kMaxSignals = 10000;

constexpr std::uint64_t kFsPerUs = 1'000'000'000;

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_level(char c) {
    return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z';
}

int level_of(char c) {
    return c == '0' ? 0 : c == '1' ? 1 : -1;
}

// A word as it can be shown in a one-line message: cut short, bytes that do not print escaped.
std::string shown(const std::string& w) {
    std::string s;
    for (std::size_t i = 0; i < w.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(w[i]);
        s += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                   : fmt::format("\\x{:02x}", c);
    }
    return w.size() > 40 ? s + "..." : s;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string seconds(std::uint64_t fs) {
    return fmt::format("{:g} s", static_cast<double>(fs) / static_cast<double>(kFsPerSecond));
}

}  // namespace

VcdPinReader::VcdPinReader(std::istream& in, std::string pin, std::uint64_t max_fs)
    : in_(in.rdbuf()), pin_(std::move(pin)), max_fs_(max_fs) {
    std::vector<std::string> one_bit;  // names, for the message if the pin is missing
    std::string w;
    for (;;) {
        if (!word(w)) {
            fail(line_,
                 "the header ends without $enddefinitions (not a value change dump, or cut "
                 "short)");
        }
        if (w == "$enddefinitions") {
            skip_section(w);
            break;
        }
        if (w == "$timescale") {
            const std::uint64_t at = word_line_;
            std::string text;
            while (word(w) && w != "$end") {
                if (text.size() > 16) {
                    fail(at, "$timescale is too long; it reads like '1 ns'");
                }
                text += w;
            }
            if (w != "$end") {
                fail(at, "$timescale has no $end");
            }
            std::size_t digits = 0;
            while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
                ++digits;
            }
            const std::string number = text.substr(0, digits);
            const std::string unit = text.substr(digits);
            static constexpr std::pair<const char*, std::uint64_t> kUnits[] = {
                {"s", kFsPerSecond}, {"ms", 1'000'000'000'000},
                {"us", kFsPerUs},    {"ns", 1'000'000},
                {"ps", 1'000},       {"fs", 1}};
            const auto* u = std::find_if(std::begin(kUnits), std::end(kUnits),
                                         [&](const auto& k) { return unit == k.first; });
            if ((number != "1" && number != "10" && number != "100") || u == std::end(kUnits)) {
                fail(at, fmt::format("timescale '{}': a VCD timescale is 1, 10 or 100 of s, ms, "
                                     "us, ns, ps or fs",
                                     shown(text)));
            }
            unit_fs_ = std::stoull(number) * u->second;
        } else if (w == "$var") {
            const std::uint64_t at = word_line_;
            std::vector<std::string> f;
            while (word(w) && w != "$end") {
                if (f.size() == 6) {
                    fail(at, "$var has more than type, width, code, name and index");
                }
                f.push_back(w);
            }
            if (w != "$end") {
                fail(at, "$var has no $end");
            }
            if (f.size() < 4 || !all_digits(f[1])) {
                fail(at, "$var needs a type, a width (a number), a code and a name");
            }
            if (declared_.size() == kMaxSignals) {
                fail(at, fmt::format("more than {} signals declared", kMaxSignals));
            }
            declared_.insert(f[2]);
            if (f[1] == "1") {
                if (f[3] == pin_ && code_.empty()) {
                    code_ = f[2];
                }
                if (one_bit.size() < 8) {
                    one_bit.push_back(shown(f[3]));
                }
            }
        } else if (w == "$end") {
            fail(word_line_, "$end closes no section");
        } else if (w[0] == '$') {
            skip_section(w);  // $scope, $upscope, $comment, $date, $version, ...
        } else {
            fail(word_line_, fmt::format("'{}' in the header, outside any $ section", shown(w)));
        }
    }
    if (code_.empty()) {
        throw VcdError(
            one_bit.empty()
                ? fmt::format("no 1-bit signal named {}: the file declares none", shown(pin_))
                : fmt::format("no 1-bit signal named {}; the file has {}{}", shown(pin_),
                              fmt::join(one_bit, ", "), one_bit.size() == 8 ? ", ..." : ""));
    }
}

void VcdPinReader::fail(std::uint64_t line, const std::string& what) const {
    throw VcdError(fmt::format("line {}: {}", line, what));
}

bool VcdPinReader::word(std::string& w) {
    using traits = std::streambuf::traits_type;
    int c = in_->sbumpc();
    while (c != traits::eof() && is_space(c)) {
        line_ += c == '\n' ? 1 : 0;
        c = in_->sbumpc();
    }
    if (c == traits::eof()) {
        return false;
    }
    w.clear();
    word_line_ = line_;
    while (c != traits::eof() && !is_space(c)) {
        if (w.size() == kMaxWord) {
            fail(word_line_,
                 fmt::format("a word of more than {} characters: '{}'", kMaxWord, shown(w)));
        }
        w.push_back(static_cast<char>(c));
        c = in_->sbumpc();
    }
    line_ += c == '\n' ? 1 : 0;
    return true;
}

void VcdPinReader::skip_section(const std::string& keyword) {
    const std::uint64_t at = word_line_;
    const std::string name = shown(keyword);
    std::string w;
    while (word(w)) {
        if (w == "$end") {
            return;
        }
    }
    fail(at, fmt::format("{} has no $end", name));
}

void VcdPinReader::timestamp() {
    const std::string_view digits = std::string_view(word_).substr(1);
    if (!all_digits(digits)) {
        fail(word_line_,
             fmt::format("timestamp '{}' is not a whole number of time units{}", shown(word_),
                         digits.size() > 1 && digits[0] == '-' && all_digits(digits.substr(1))
                             ? " (it is negative)"
                             : ""));
    }
    std::uint64_t units = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), units);
    if (ec != std::errc{} || end != digits.data() + digits.size() || units > max_fs_ / unit_fs_) {
        fail(word_line_, fmt::format("timestamp '{}' lies beyond {}, the longest recording read",
                                     shown(word_), seconds(max_fs_)));
    }
    const std::uint64_t t = units * unit_fs_;
    if (t < now_fs_) {
        fail(word_line_,
             fmt::format("timestamp #{} comes before the one before it, #{}", units, now_units_));
    }
    now_fs_ = t;
    now_units_ = units;
}

bool VcdPinReader::next(PinChange& change) {
    while (word(word_)) {
        const char c = word_[0];
        if (c == '#') {
            timestamp();
            continue;
        }
        if (c == '$') {
            if (word_ == "$comment") {
                skip_section(word_);
            } else if (word_ != "$dumpvars" && word_ != "$dumpall" && word_ != "$dumpon" &&
                       word_ != "$dumpoff" && word_ != "$end") {
                fail(word_line_,
                     fmt::format("'{}' does not belong after $enddefinitions", shown(word_)));
            }
            continue;
        }
        std::string value;
        std::string code;
        if (is_level(c)) {
            code = word_.substr(1);
            if (code.empty()) {
                fail(word_line_, fmt::format("value '{}' names no signal", shown(word_)));
            }
        } else if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
            value = word_;
            const std::uint64_t at = word_line_;
            if (!word(code)) {
                fail(at, fmt::format("value '{}' names no signal", shown(value)));
            }
            word_line_ = at;
            if ((c == 'b' || c == 'B') &&
                (value.size() < 2 || !std::all_of(value.begin() + 1, value.end(), is_level))) {
                fail(at, fmt::format("'{}' is not a binary value", shown(value)));
            }
        } else {
            fail(word_line_, fmt::format("'{}' is neither a timestamp, a value change nor a $ "
                                         "keyword",
                                         shown(word_)));
        }
        if (declared_.count(code) == 0) {
            fail(word_line_, fmt::format("'{}' changes signal '{}', which no $var declares",
                                         shown(value.empty() ? word_ : value), shown(code)));
        }
        if (code != code_) {
            continue;
        }
        char level = c;
        if (!value.empty()) {
            if (c == 'r' || c == 'R') {
                fail(word_line_, fmt::format("a real value for the 1-bit signal {}", shown(pin_)));
            }
            if (value.size() != 2) {
                fail(word_line_, fmt::format("'{}' is too wide for the 1-bit signal {}",
                                             shown(value), shown(pin_)));
            }
            level = value[1];
        }
        change = {now_fs_, level_of(level)};
        ++changes_;
        return true;
    }
    return false;
}

PwmRenderer::PwmRenderer(int rate, Sink sink, bool skip_steady)
    : sink_(std::move(sink)), skip_(skip_steady) {
    if (rate < kMinAudioRate || rate > kMaxAudioRate) {
        throw std::runtime_error(
            fmt::format("a rate of {} Hz: the pin's 1 MHz average is rendered at {} to {} Hz", rate,
                        kMinAudioRate, kMaxAudioRate));
    }
    resampler_ = std::make_unique<Resampler>(kFineRate, rate);
    // The sinc filter spans some 150 output samples on each side; after 1000 of them at one
    // level, what comes out is that level.
    settle_ = static_cast<std::uint64_t>(std::ceil(1000.0 * kFineRate / rate));
    const auto g = std::gcd(static_cast<std::uint64_t>(rate), std::uint64_t{1'000'000});
    period_in_ = 1'000'000 / g;
    period_out_ = static_cast<std::uint64_t>(rate) / g;
    fine_.reserve(4096);
}

void PwmRenderer::fine(float v) {
    if (v == run_value_) {
        ++run_;
    } else {
        run_value_ = v;
        run_ = 1;
    }
    fine_.push_back(v);
    if (fine_.size() == 4096) {
        flush(false);
    }
}

void PwmRenderer::flush(bool last) {
    resampler_->process(fine_, last, out_);
    fine_.clear();
    if (!out_.empty()) {
        samples_ += out_.size();
        sink_(out_);
        out_.clear();
    }
}

void PwmRenderer::steady(float v, std::uint64_t count) {
    while (count > 0) {
        if (skip_ && v == run_value_ && run_ >= settle_ && count >= settle_ + period_in_) {
            // The converter has seen `settle_` microseconds of v and will see as many again
            // before anything else: whatever it still holds, and all it would make of the
            // periods skipped here, is v. Those periods give a whole number of samples, so the
            // converter's phase stays as it was.
            flush(false);
            const std::uint64_t periods = (count - settle_) / period_in_;
            std::uint64_t left = periods * period_out_;
            out_.assign(std::min<std::uint64_t>(left, 4096), v);
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
                sink_(std::span<const float>(out_.data(), n));
                samples_ += n;
                skipped_ += n;
                left -= n;
            }
            out_.clear();
            count -= periods * period_in_;
            continue;
        }
        fine(v);
        --count;
    }
}

void PwmRenderer::advance(std::uint64_t t_fs) {
    while (t_fs_ < t_fs) {
        if (t_fs_ % kFsPerUs == 0 && t_fs - t_fs_ >= kFsPerUs) {
            const std::uint64_t whole = (t_fs - t_fs_) / kFsPerUs;
            steady(static_cast<float>(weight_) - 1.0f, whole);
            t_fs_ += whole * kFsPerUs;
            continue;
        }
        const std::uint64_t us_end = (t_fs_ / kFsPerUs + 1) * kFsPerUs;
        const std::uint64_t until = std::min(t_fs, us_end);
        acc_ += weight_ * (until - t_fs_);
        t_fs_ = until;
        if (t_fs_ == us_end) {
            fine(static_cast<float>(static_cast<double>(acc_) / kFsPerUs - 1.0));
            acc_ = 0;
        }
    }
}

void PwmRenderer::change(std::uint64_t t_fs, int level) {
    if (finished_ || t_fs < t_fs_) {
        throw std::logic_error("PwmRenderer: a change after the end, or back in time");
    }
    advance(t_fs);
    weight_ = level < 0 ? 1 : level == 0 ? 0 : 2;
}

void PwmRenderer::finish(std::uint64_t end_fs) {
    if (finished_) {
        return;
    }
    advance(std::max(end_fs, t_fs_));
    flush(true);
    finished_ = true;
}

Rendered render_vcd(std::istream& in, const std::string& pin, int rate,
                    const PwmRenderer::Sink& sink, std::uint64_t max_fs) {
    PwmRenderer render(rate, sink);
    VcdPinReader reader(in, pin, max_fs);
    PinChange c{};
    while (reader.next(c)) {
        render.change(c.t_fs, c.level);
    }
    if (reader.changes() == 0) {
        throw std::runtime_error(
            fmt::format("{} never has a value in the recording: nothing to render", shown(pin)));
    }
    render.finish(reader.end_fs());
    if (render.samples() == 0) {
        throw std::runtime_error(
            fmt::format("the recording lasts {}, shorter than one sample at {} Hz",
                        seconds(reader.end_fs()), rate));
    }
    return {render.samples(), reader.changes()};
}

PinTrace read_vcd_pin(std::istream& in, const std::string& pin) {
    PinTrace trace{pin, 0, {}};
    VcdPinReader reader(in, pin);
    PinChange c{};
    while (reader.next(c)) {
        trace.changes.push_back({static_cast<double>(c.t_fs) / 1e6, c.level});
    }
    trace.end_ns = static_cast<double>(reader.end_fs()) / 1e6;
    return trace;
}

std::vector<float> pwm_to_audio(const PinTrace& trace, int rate) {
    std::vector<float> out;
    PwmRenderer render(
        rate, [&](std::span<const float> s) { out.insert(out.end(), s.begin(), s.end()); });
    const auto to_fs = [](double ns) {
        if (!(ns >= 0) || ns > static_cast<double>(kMaxRecordingFs) / 1e6) {
            throw std::runtime_error(fmt::format("a time of {} ns is outside the recording", ns));
        }
        return static_cast<std::uint64_t>(std::llround(ns * 1e6));
    };
    for (const auto& c : trace.changes) {
        render.change(to_fs(c.t_ns), c.level);
    }
    render.finish(to_fs(trace.end_ns));
    return out;
}

}  // namespace tools
