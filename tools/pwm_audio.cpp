#include "pwm_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "sound_table.h"

namespace tools {

namespace {

// Seconds per unit of "$timescale 1 ns $end" and friends.
double timescale_ns(const std::string& text) {
    std::istringstream in(text);
    double n = 0;
    std::string unit;
    in >> n >> unit;
    if (unit.empty()) {  // "1ns"
        std::size_t i = 0;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0)) {
            ++i;
        }
        n = std::stod(text.substr(0, i));
        unit = text.substr(i);
        unit.erase(std::remove_if(unit.begin(), unit.end(), ::isspace), unit.end());
    }
    if (unit == "s") return n * 1e9;
    if (unit == "ms") return n * 1e6;
    if (unit == "us") return n * 1e3;
    if (unit == "ns") return n;
    if (unit == "ps") return n * 1e-3;
    if (unit == "fs") return n * 1e-6;
    throw std::runtime_error("VCD: unknown timescale '" + text + "'");
}

}  // namespace

PinTrace read_vcd_pin(std::istream& in, const std::string& pin) {
    PinTrace trace{pin, 0, {}};
    double unit_ns = 1;
    std::string id;
    std::string word;
    // Header: $timescale and $var declarations up to $enddefinitions.
    while (in >> word && word != "$enddefinitions") {
        if (word == "$timescale") {
            std::string text, w;
            while (in >> w && w != "$end") {
                text += w + " ";
            }
            unit_ns = timescale_ns(text);
        } else if (word == "$var") {
            std::string type, width, code, name, w;
            in >> type >> width >> code >> name;
            while (in >> w && w != "$end") {
            }
            if (name == pin && width == "1") {
                id = code;
            }
        }
    }
    if (id.empty()) {
        throw std::runtime_error(fmt::format("VCD: no 1-bit signal named {}", pin));
    }
    in >> word;  // "$end" of $enddefinitions
    double now = 0;
    while (in >> word) {
        if (word[0] == '#') {
            now = std::stod(word.substr(1)) * unit_ns;
            trace.end_ns = now;
        } else if (word[0] == '$') {
            continue;  // $dumpvars, $end, ...
        } else if (word.size() > 1 && word.substr(1) == id &&
                   (word[0] == '0' || word[0] == '1' || word[0] == 'z' || word[0] == 'Z' ||
                    word[0] == 'x' || word[0] == 'X')) {
            const int level = word[0] == '0' ? 0 : word[0] == '1' ? 1 : -1;
            trace.changes.push_back({now, level});
        }
    }
    return trace;
}

namespace {

// Mean level over each window of `step` ns, mapped to -1..1.
std::vector<float> box_average(const PinTrace& trace, double step) {
    const auto n = static_cast<std::size_t>(std::floor(trace.end_ns / step));
    std::vector<float> out(n, 0.0f);
    auto weight = [](int level) { return level < 0 ? 0.5 : static_cast<double>(level); };
    // Integrate the level over each window, one segment between two changes at a time.
    double t = 0;
    int level = -1;
    std::size_t next = 0;
    std::vector<double> high(n, 0.0);
    while (t < trace.end_ns && n > 0) {
        const double until = next < trace.changes.size() ? trace.changes[next].t_ns : trace.end_ns;
        for (auto k = static_cast<std::size_t>(t / step);
             k < n && static_cast<double>(k) * step < until; ++k) {
            const double a = std::max(t, static_cast<double>(k) * step);
            const double b = std::min(until, (static_cast<double>(k) + 1) * step);
            if (b > a) {
                high[k] += weight(level) * (b - a);
            }
        }
        t = until;
        if (next < trace.changes.size()) {
            level = trace.changes[next++].level;
        } else {
            break;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = static_cast<float>(2.0 * high[k] / step - 1.0);
    }
    return out;
}

}  // namespace

std::vector<float> pwm_to_audio(const PinTrace& trace, int rate) {
    // Box averages over 1 us first, then libsamplerate's low-pass down to the audio rate: the PWM
    // carrier (100 kHz in Tintelle) lies far above what it keeps.
    constexpr double kFineRate = 1e6;
    const Audio fine{kFineRate, box_average(trace, 1e9 / kFineRate)};
    return resample(fine, rate).samples;
}

}  // namespace tools
