#include "sound_table.h"

#include <fmt/format.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace tools {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace

Audio read_audio(const std::string& path) {
    SF_INFO info{};
    Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(nullptr)));
    }
    if (info.channels < 1 || info.frames <= 0) {
        throw std::runtime_error(fmt::format("{}: no audio in the file", path));
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file.get(), frames.data(), info.frames);
    Audio out{static_cast<double>(info.samplerate), {}};
    out.samples.resize(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) {
            sum +=
                frames[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        }
        out.samples[i] = sum / static_cast<float>(info.channels);
    }
    return out;
}

Audio resample(const Audio& in, double rate) {
    if (in.rate == rate || in.samples.empty()) {
        return {rate, in.samples};
    }
    const double ratio = rate / in.rate;
    std::vector<float> out(static_cast<std::size_t>(std::ceil(in.samples.size() * ratio)) + 16);
    SRC_DATA data{};
    data.data_in = in.samples.data();
    data.input_frames = static_cast<long>(in.samples.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    data.end_of_input = 1;
    if (const int err = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); err != 0) {
        throw std::runtime_error(fmt::format("resampling: {}", src_strerror(err)));
    }
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return {rate, std::move(out)};
}

std::vector<std::int16_t> quantise(const std::vector<float>& samples, bool normalise) {
    float peak = 0;
    for (float s : samples) {
        peak = std::max(peak, std::fabs(s));
    }
    const double scale = normalise && peak > 0 ? 1.0 / peak : 1.0;
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (float s : samples) {
        // full scale maps +1 to 32767 and -1 to -32768, as 16-bit PCM does
        const double v = std::round(s * scale * (s >= 0 ? 32767.0 : 32768.0));
        out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
}

std::string table_source(const std::vector<std::int16_t>& samples, int period_us,
                         const std::string& origin) {
    std::string s = fmt::format(
        "// Sound table of Tintelle: {} signed 16-bit samples, one every {} us.\n"
        "// Made by son2table from {}.\n"
        "// The three fields follow each other in section SecSon, little-endian: LongueurSon,\n"
        "// PeriodeSonMicroSec, then the samples. main's sample timer must be set to\n"
        "// PeriodeSonMicroSec x 72 core cycles.\n\n"
        "#include \"bruitverre.h\"\n\n"
        "// clang-format off\n"
        "extern \"C\" {{\n\n"
        "[[gnu::section(\"SecSon\"), gnu::used]] const std::int32_t LongueurSon = {};\n"
        "[[gnu::section(\"SecSon\"), gnu::used]] const std::int32_t PeriodeSonMicroSec = {};\n"
        "[[gnu::section(\"SecSon\"), gnu::used]] const std::int16_t Son[{}] = {{\n",
        samples.size(), period_us, origin, samples.size(), period_us,
        std::max<std::size_t>(samples.size(), 1));
    for (std::size_t i = 0; i < samples.size(); i += 12) {
        s += "   ";
        for (std::size_t k = i; k < std::min(i + 12, samples.size()); ++k) {
            s += fmt::format(" {},", samples[k]);
        }
        s += "\n";
    }
    s += "};\n}\n// clang-format on\n";
    return s;
}

void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    Sndfile file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(nullptr)));
    }
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr,
               SF_TRUE);  // beyond full scale: clip, not wrap
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(file.get(), samples.data(), n) != n) {
        throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(file.get())));
    }
}

}  // namespace tools
