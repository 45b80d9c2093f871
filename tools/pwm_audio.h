// A PWM pin's recording, heard as sound: the average level of the pin over each output sample.
//
// Everything streams: the recording is read one word at a time, the pin's level is averaged over
// each microsecond, converted down to the audio rate block by block and handed on. Memory does not
// depend on the length of the recording, nor on what its timestamps claim.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "sound_table.h"

namespace tools {

// Times are counted in femtoseconds, the finest VCD timescale, as whole numbers.
inline constexpr std::uint64_t kFsPerSecond = 1'000'000'000'000'000;
// The longest recording rendered: an hour, the simulator's longest run (3.6e18 fs, within 64 bits).
inline constexpr std::uint64_t kMaxRecordingFs = 3600 * kFsPerSecond;
// The pin's level is first averaged over each microsecond (1 MHz).
inline constexpr double kFineRate = 1e6;
// The lowest and highest audio rates: the resampler divides the 1 MHz average by 256 at most.
inline constexpr int kMinAudioRate = 3907;
inline constexpr int kMaxAudioRate = 192000;

// A malformed value change dump: what() is "line N: what is wrong".
struct VcdError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One change of the pin: its time and level 0, 1, or -1 for z/x.
struct PinChange {
    std::uint64_t t_fs;
    int level;
};

// Reads the changes of the 1-bit variable named `pin` from a VCD file, one at a time. Refuses
// (VcdError, naming the line) a header without $enddefinitions, an unknown timescale, a timestamp
// that is not a whole number, goes back in time or lies beyond `max_fs`, a change of a signal no
// $var declares, and any word that is neither a timestamp, a value change nor a $ keyword.
class VcdPinReader {
public:
    // Reads the header. Also throws VcdError if the file has no 1-bit signal named `pin`.
    VcdPinReader(std::istream& in, std::string pin, std::uint64_t max_fs = kMaxRecordingFs);

    // The next change of the pin; false at the end of the file.
    bool next(PinChange& change);
    std::uint64_t end_fs() const { return now_fs_; }  // the last timestamp read so far
    std::uint64_t changes() const { return changes_; }
    const std::string& pin() const { return pin_; }

private:
    bool word(std::string& w);  // the next whitespace-separated word; false at the end
    [[noreturn]] void fail(std::uint64_t line, const std::string& what) const;
    void skip_section(const std::string& keyword);
    void timestamp();

    std::streambuf* in_;
    std::string pin_;
    std::uint64_t max_fs_;
    std::string code_;  // the pin's identifier code
    std::unordered_set<std::string> declared_;
    std::uint64_t unit_fs_ = 1'000'000;  // 1 ns unless $timescale says otherwise
    std::uint64_t now_fs_ = 0;
    std::uint64_t now_units_ = 0;
    std::uint64_t changes_ = 0;
    std::uint64_t line_ = 1;       // where the reader stands
    std::uint64_t word_line_ = 1;  // where the last word began
    std::string word_;
};

// The pin's mean level, from 0..1 mapped to -1..1 (a floating pin counts as half way: silence),
// averaged over each microsecond, then low-pass filtered and converted to `rate` by the sinc
// resampler. Changes come in time order; the output goes to `sink` one block at a time.
class PwmRenderer {
public:
    using Sink = std::function<void(std::span<const float>)>;

    // Throws std::runtime_error for a rate outside kMinAudioRate..kMaxAudioRate. A level held
    // for long (silence, a pin that rests) skips the converter: its output there is that level,
    // so an hour of it takes no longer than a second. `skip_steady` = false turns that off, to
    // compare.
    PwmRenderer(int rate, Sink sink, bool skip_steady = true);

    void change(std::uint64_t t_fs, int level);
    // The recording ends at `end_fs`: the last whole microsecond is the last one averaged.
    void finish(std::uint64_t end_fs);
    std::uint64_t samples() const { return samples_; }
    std::uint64_t skipped() const { return skipped_; }  // of those, made without the converter

private:
    void advance(std::uint64_t t_fs);
    void fine(float v);
    void steady(float v, std::uint64_t count);
    void flush(bool last);

    Sink sink_;
    std::unique_ptr<Resampler> resampler_;
    bool skip_;
    std::uint64_t settle_;      // microseconds of one level after which the output is that level
    std::uint64_t period_in_;   // microseconds that give a whole number of output samples,
    std::uint64_t period_out_;  // that many
    std::uint64_t t_fs_ = 0;
    std::uint64_t weight_ = 1;  // twice the level: 0 low, 1 floating, 2 high
    std::uint64_t acc_ = 0;     // weight x fs so far in the current microsecond
    std::vector<float> fine_;
    std::vector<float> out_;
    float run_value_ = 0;
    std::uint64_t run_ = 0;  // microseconds of run_value_ last handed to the converter
    std::uint64_t samples_ = 0;
    std::uint64_t skipped_ = 0;
    bool finished_ = false;
};

// What rendering a recording gave.
struct Rendered {
    std::uint64_t samples;
    std::uint64_t changes;
};

// Reads the VCD and renders `pin` at `rate` into `sink`. Throws VcdError for a malformed file, and
// std::runtime_error for a pin that never has a value or a recording shorter than one sample.
Rendered render_vcd(std::istream& in, const std::string& pin, int rate,
                    const PwmRenderer::Sink& sink, std::uint64_t max_fs = kMaxRecordingFs);

// One pin's level changes, all in memory: time in ns, level 0, 1, or -1 for z/x.
struct PinTrace {
    std::string pin;
    double end_ns = 0;  // time of the last timestamp in the file
    struct Change {
        double t_ns;
        int level;
    };
    std::vector<Change> changes;
};

// Reads the changes of the 1-bit variable named `pin` from a VCD file. Throws VcdError.
PinTrace read_vcd_pin(std::istream& in, const std::string& pin);

// The trace rendered as PwmRenderer does, all at once.
std::vector<float> pwm_to_audio(const PinTrace& trace, int rate);

}  // namespace tools
