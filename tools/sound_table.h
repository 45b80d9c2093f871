// Sound table sources for Tintelle: audio in, the C++ source of the table (section SecSon) out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tools {

// How long a table Tintelle's flash holds. The part has 64 KiB of flash; the rest of the image
// (vector table, start-up, library, playback engine, constants, the flash copy of the data) took
// 2084 bytes as built (the capture/compare service included), rounded up here to 2200 to leave room
// for small changes and the padding behind an odd-length table (a test checks the built image
// against it). The table itself is an 8-byte header (LongueurSon, PeriodeSonMicroSec) and 2 bytes
// per sample: 31664 samples, 2.88 s at 91 us per sample.
inline constexpr std::size_t kFlashBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kFlashRestBytes = 2200;
inline constexpr std::size_t kTableHeaderBytes = 8;
inline constexpr std::size_t kMaxTableSamples =
    (kFlashBytes - kFlashRestBytes - kTableHeaderBytes) / 2;

// The resampler changes a rate by this factor at most, up or down.
inline constexpr double kMaxRateFactor = 256;

// Mono samples at `rate` Hz, floats in -1..1 (or beyond: they are clipped when quantised).
struct Audio {
    double rate = 0;
    std::vector<float> samples;
};

// Changes the sample rate of a stream, one block at a time, with libsamplerate's best sinc
// converter: memory does not grow with the length of the stream.
class Resampler {
public:
    // Throws std::runtime_error naming both rates if the converter cannot reach their ratio.
    Resampler(double in_rate, double out_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `in` and appends what comes out to `out`. `last` marks the end of the stream: the
    // converter's tail comes out too, and nothing may follow.
    void process(std::span<const float> in, bool last, std::vector<float>& out);

private:
    struct State;
    std::unique_ptr<State> state_;
    double ratio_;
};

// An audio file read for the table: at most `max_samples` samples at the table's rate.
struct TableAudio {
    Audio audio;
    bool cut = false;  // the sound went on beyond max_samples
};

// Reads any file libsndfile knows (WAV, FLAC, OGG, AIFF, ...) block by block, never sizing a buffer
// from what the header claims; mixes the channels to mono, resamples to `rate` and stops once it
// holds more than `max_samples`. Throws std::runtime_error with a one-line message naming the file:
// unreadable, no audio, a NaN or infinite sample (with its frame, channel and time), or a rate the
// resampler cannot reach.
TableAudio read_resampled(const std::string& path, double rate, std::size_t max_samples);

// The whole file, mixed to mono at its own rate, read the same way; refused beyond `max_frames`.
Audio read_audio(const std::string& path, std::size_t max_frames = std::size_t{1} << 24);

// Converts to `rate` Hz with libsamplerate's best sinc converter.
Audio resample(const Audio& in, double rate);

// Signed 16-bit samples, rounded and clipped to -32768..32767. With `normalise`, scaled first so
// that the largest magnitude reaches full scale. Throws std::runtime_error on a sample that is not
// a finite number.
std::vector<std::int16_t> quantise(const std::vector<float>& samples, bool normalise);

// The table's source: LongueurSon, PeriodeSonMicroSec, then Son, in section SecSon.
std::string table_source(const std::vector<std::int16_t>& samples, int period_us,
                         const std::string& origin);

// A mono 16-bit PCM WAV file, written one block at a time; beyond full scale clips.
class WavWriter {
public:
    // Throws std::runtime_error naming the file.
    WavWriter(const std::string& path, int rate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(std::span<const float> samples);  // throws std::runtime_error
    void close();                                // completes the header; throws on failure
    std::uint64_t frames() const { return frames_; }

private:
    struct File;
    std::unique_ptr<File> file_;
    std::string path_;
    std::uint64_t frames_ = 0;
};

// Writes mono 16-bit PCM WAV. Throws std::runtime_error.
void write_wav(const std::string& path, const std::vector<float>& samples, int rate);

}  // namespace tools
