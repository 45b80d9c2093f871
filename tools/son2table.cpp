// son2table: an audio file in, the sound table source of Tintelle out.
//
//   son2table INPUT.wav -o Tintelle/Src/bruitverre.cpp [--period-us 91] [--samples 5512]
//                       [--normalise]
//
// Exit codes: 0 written, 1 refused (one line on stderr; the output, if it existed, untouched).

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "safe_output.h"
#include "sound_table.h"

namespace {

int refuse(const std::string& msg) {
    fmt::print(stderr, "son2table: {}\n", msg);
    return 1;
}

// "--samples": a whole number, digits only (no sign, no space), that fits in 64 bits.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Make Tintelle's sound table (section SecSon) from an audio file"};
    std::string input, output = "-", samples_text;
    int period_us = 91;
    bool normalise = false;
    app.add_option("input", input, "audio file (WAV, FLAC, OGG, AIFF...); channels are mixed")
        ->required();
    app.add_option("-o,--output", output, "C++ source to write ('-': standard output)");
    app.add_option("--period-us", period_us, "time between samples in microseconds")
        ->check(CLI::Range(1, 59000));
    app.add_option("--samples", samples_text,
                   fmt::format("keep at most this many samples, up to {} (0: all, if they fit)",
                               tools::kMaxTableSamples));
    app.add_flag("--normalise", normalise, "scale so that the loudest sample is full scale");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(e.what());
    }

    // What Tintelle's flash holds, in samples and in time at this period.
    const std::size_t limit = tools::kMaxTableSamples;
    const std::string holds =
        fmt::format("Tintelle's flash holds {} samples at most ({:.2f} s at {} us per sample)",
                    limit, static_cast<double>(limit) * period_us / 1e6, period_us);
    std::size_t keep = limit;
    bool cut_allowed = false;
    if (app.count("--samples") != 0) {
        const auto n = whole_number(samples_text);
        if (!n) {
            return refuse(fmt::format("--samples '{}': not a whole number from 0 to {}",
                                      samples_text, limit));
        }
        if (*n > limit) {
            return refuse(fmt::format("--samples {}: {}", *n, holds));
        }
        if (*n != 0) {
            keep = static_cast<std::size_t>(*n);
            cut_allowed = true;
        }
    }

    try {
        // Everything that can be refused is refused before the file is read.
        safe_output::check_input(input);
        std::optional<safe_output::OutputFile> out;
        if (output != "-") {
            safe_output::check_distinct({input}, {output});
            out.emplace(output);
        }

        const tools::TableAudio audio = tools::read_resampled(input, 1e6 / period_us, keep);
        if (audio.cut && !cut_allowed) {
            return refuse(
                fmt::format("{}: the sound is too long: {}; keep its start with "
                            "--samples",
                            input, holds));
        }
        const auto table = tools::quantise(audio.audio.samples, normalise);
        const std::string source = tools::table_source(table, period_us, input);
        if (out) {
            out->write(source);
            out->commit();
        } else {
            const std::size_t n = std::fwrite(source.data(), 1, source.size(), stdout);
            if (n != source.size() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
                return refuse(
                    fmt::format("cannot write the standard output: {}", std::strerror(errno)));
            }
        }
        fmt::print(stderr, "son2table: {} samples at {} us ({:.3f} ms){}\n", table.size(),
                   period_us, static_cast<double>(table.size()) * period_us / 1000.0,
                   period_us == 91
                       ? ""
                       : fmt::format("; set Tintelle's sample timer to {} cycles", period_us * 72));
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    return 0;
}
