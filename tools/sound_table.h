// Sound table sources for Tintelle: audio in, the C++ source of the table (section SecSon) out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Mono samples at `rate` Hz, floats in -1..1 (or beyond: they are clipped when quantised).
struct Audio {
    double rate = 0;
    std::vector<float> samples;
};

// Reads any file libsndfile knows (WAV, FLAC, OGG, AIFF, ...) and mixes its channels to mono.
// Throws std::runtime_error with a one-line message.
Audio read_audio(const std::string& path);

// Converts to `rate` Hz with libsamplerate's best sinc converter.
Audio resample(const Audio& in, double rate);

// Signed 16-bit samples, rounded and clipped to -32768..32767. With `normalise`, scaled first so
// that the largest magnitude reaches full scale.
std::vector<std::int16_t> quantise(const std::vector<float>& samples, bool normalise);

// The table's source: LongueurSon, PeriodeSonMicroSec, then Son, in section SecSon.
std::string table_source(const std::vector<std::int16_t>& samples, int period_us,
                         const std::string& origin);

// Writes mono 16-bit PCM WAV. Throws std::runtime_error.
void write_wav(const std::string& path, const std::vector<float>& samples, int rate);

}  // namespace tools
