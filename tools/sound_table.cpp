#include "sound_table.h"

#include <fmt/format.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace tools {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// Frames read per call: about 64 Ki samples whatever the channel count.
constexpr sf_count_t kBlockSamples = 65536;

// Reads `path` block by block, mixed to mono, and hands each block to `take` until it returns
// false. Returns the file's rate.
double read_mono_blocks(const std::string& path, const std::function<bool(double rate)>& start,
                        const std::function<bool(std::span<const float>, bool last)>& take) {
    SF_INFO info{};
    Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(nullptr)));
    }
    if (info.channels < 1 || info.samplerate <= 0) {
        throw std::runtime_error(fmt::format("{}: no audio in the file", path));
    }
    const double rate = info.samplerate;
    if (!start(rate)) {
        return rate;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    const sf_count_t block = std::max<sf_count_t>(1, kBlockSamples / info.channels);
    std::vector<float> frames(static_cast<std::size_t>(block) * channels);
    std::vector<float> mono(static_cast<std::size_t>(block));
    std::uint64_t frame = 0;  // of the file, for the position of a bad sample
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), frames.data(), block);
        if (got < 0) {
            throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(file.get())));
        }
        const auto n = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < n; ++i, ++frame) {
            double sum = 0;
            for (std::size_t c = 0; c < channels; ++c) {
                const float s = frames[i * channels + c];
                if (!std::isfinite(s)) {
                    throw std::runtime_error(
                        fmt::format("{}: frame {} ({:.6f} s), channel {} is {}: a sound holds "
                                    "finite numbers only",
                                    path, frame, static_cast<double>(frame) / rate, c + 1,
                                    std::isnan(s) ? "NaN" : "infinite"));
                }
                sum += s;
            }
            mono[i] = static_cast<float>(sum / static_cast<double>(channels));
        }
        if (frame == 0 && n == 0) {
            throw std::runtime_error(fmt::format("{}: no audio in the file", path));
        }
        if (!take({mono.data(), n}, n == 0) || n == 0) {
            return rate;
        }
    }
}

}  // namespace

struct Resampler::State {
    SRC_STATE* src = nullptr;
    ~State() {
        if (src != nullptr) {
            src_delete(src);
        }
    }
};

Resampler::Resampler(double in_rate, double out_rate)
    : state_(std::make_unique<State>()), ratio_(out_rate / in_rate) {
    if (!(in_rate > 0) || !(out_rate > 0) || !std::isfinite(ratio_) ||
        src_is_valid_ratio(ratio_) == 0) {
        throw std::runtime_error(fmt::format(
            "cannot resample {:g} Hz to {:g} Hz: the resampler changes a rate {:g}-fold at most",
            in_rate, out_rate, kMaxRateFactor));
    }
    int err = 0;
    state_->src = src_new(SRC_SINC_BEST_QUALITY, 1, &err);
    if (state_->src == nullptr) {
        throw std::runtime_error(fmt::format("resampling: {}", src_strerror(err)));
    }
}

Resampler::~Resampler() = default;

void Resampler::process(std::span<const float> in, bool last, std::vector<float>& out) {
    constexpr long kOut = 4096;
    float buf[kOut];
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.src_ratio = ratio_;
    data.end_of_input = last ? 1 : 0;
    for (;;) {
        data.data_out = buf;
        data.output_frames = kOut;
        if (const int err = src_process(state_->src, &data); err != 0) {
            throw std::runtime_error(fmt::format("resampling: {}", src_strerror(err)));
        }
        out.insert(out.end(), buf, buf + data.output_frames_gen);
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
        // Go on while input is left, or while the output filled the buffer (more may wait), or
        // at the end until the tail is out.
        if (data.input_frames == 0 && data.output_frames_gen < (last ? 1 : kOut)) {
            return;
        }
    }
}

TableAudio read_resampled(const std::string& path, double rate, std::size_t max_samples) {
    TableAudio t;
    t.audio.rate = rate;
    std::unique_ptr<Resampler> resampler;
    auto& out = t.audio.samples;
    read_mono_blocks(
        path,
        [&](double in_rate) {
            if (in_rate == rate) {
                return true;
            }
            try {
                resampler = std::make_unique<Resampler>(in_rate, rate);
            } catch (const std::runtime_error&) {
                // The periods whose rate lies within the converter's reach from this file's.
                const double lo = std::max(1.0, std::ceil(1e6 / (in_rate * kMaxRateFactor)));
                const double hi = std::floor(1e6 * kMaxRateFactor / in_rate);
                throw std::runtime_error(fmt::format(
                    "{}: {:.10g} Hz cannot be resampled to {:.6g} Hz: the resampler changes a "
                    "rate {:g}-fold at most ({})",
                    path, in_rate, rate, kMaxRateFactor,
                    lo <= hi ? fmt::format("--period-us {:.0f} to {:.0f} for this file", lo, hi)
                             : std::string("no --period-us suits this file")));
            }
            return true;
        },
        [&](std::span<const float> block, bool last) {
            if (resampler) {
                resampler->process(block, last, out);
            } else {
                out.insert(out.end(), block.begin(), block.end());
            }
            if (out.size() > max_samples) {
                t.cut = true;
                out.resize(max_samples);
                return false;
            }
            return true;
        });
    return t;
}

Audio read_audio(const std::string& path, std::size_t max_frames) {
    Audio a;
    a.rate = read_mono_blocks(
        path, [](double) { return true; },
        [&](std::span<const float> block, bool) {
            if (a.samples.size() + block.size() > max_frames) {
                throw std::runtime_error(
                    fmt::format("{}: longer than {} frames, more than is read", path, max_frames));
            }
            a.samples.insert(a.samples.end(), block.begin(), block.end());
            return true;
        });
    return a;
}

Audio resample(const Audio& in, double rate) {
    if (in.rate == rate || in.samples.empty()) {
        return {rate, in.samples};
    }
    Resampler r(in.rate, rate);
    Audio out{rate, {}};
    r.process(in.samples, true, out.samples);
    return out;
}

std::vector<std::int16_t> quantise(const std::vector<float>& samples, bool normalise) {
    float peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) {
            throw std::runtime_error(fmt::format("sample {} is not a finite number", i));
        }
        peak = std::max(peak, std::fabs(samples[i]));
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

struct WavWriter::File {
    Sndfile sf;
};

WavWriter::WavWriter(const std::string& path, int rate)
    : file_(std::make_unique<File>()), path_(path) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_->sf.reset(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file_->sf) {
        throw std::runtime_error(fmt::format("{}: {}", path, sf_strerror(nullptr)));
    }
    // beyond full scale: clip, not wrap
    sf_command(file_->sf.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() = default;

void WavWriter::write(std::span<const float> samples) {
    if (!file_->sf) {
        throw std::runtime_error(fmt::format("{}: written after close", path_));
    }
    const auto n = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(file_->sf.get(), samples.data(), n) != n) {
        throw std::runtime_error(fmt::format("{}: {}", path_, sf_strerror(file_->sf.get())));
    }
    frames_ += samples.size();
}

void WavWriter::close() {
    if (!file_->sf) {
        return;
    }
    sf_write_sync(file_->sf.get());
    const int err = sf_error(file_->sf.get());
    if (sf_close(file_->sf.release()) != 0 || err != SF_ERR_NO_ERROR) {
        throw std::runtime_error(fmt::format("{}: cannot complete the file", path_));
    }
}

void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    WavWriter w(path, rate);
    w.write(samples);
    w.close();
}

}  // namespace tools
