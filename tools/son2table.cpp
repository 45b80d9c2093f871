// son2table: an audio file in, the sound table source of Tintelle out.
//
//   son2table INPUT.wav -o Tintelle/Src/bruitverre.cpp [--period-us 91] [--samples 5512]
//                       [--normalise]
//
// Exit codes: 0 written, 1 refused (one line on stderr; the output, if it existed, untouched).

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli_help.h"
#include "safe_output.h"
#include "sound_table.h"

namespace {

int refuse(const std::string& msg) {
    fmt::print(stderr, "son2table: {}\n", msg);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Make Tintelle's sound table (section SecSon) from an audio file", "son2table"};
    std::string input, output = "-", samples_text, period_text = "91";
    bool normalise = false;
    cli::add_version(app, "son2table");
    app.allow_extras();  // unknown options are named, with the nearest known one
    app.add_option("input", input, "audio file (WAV, FLAC, OGG, AIFF...); channels are mixed")
        ->required();
    app.add_option("-o,--output", output, "C++ source to write ('-': standard output)")
        ->capture_default_str();
    app.add_option("--period-us", period_text, "time between samples in microseconds, 1 to 59000")
        ->capture_default_str();
    app.add_option("--samples", samples_text,
                   fmt::format("keep at most this many samples, up to {} (0: all, if they fit; "
                               "default: all, refused if they do not fit)",
                               tools::kMaxTableSamples));
    app.add_flag("--normalise", normalise,
                 "scale so that the loudest sample is full scale (default: levels kept)");
    try {
        app.parse(argc, argv);
        if (const auto extra = cli::extras_text(app, "son2table")) {
            return refuse(*extra);
        }
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(cli::parse_error_text(app, e, "son2table"));
    }
    const auto period = cli::whole_number(period_text, 1, 59000);
    if (!period) {
        return refuse(fmt::format(
            "--period-us {}: not a whole number of microseconds from 1 to 59000 (e.g. 91)",
            period_text));
    }
    const int period_us = static_cast<int>(*period);

    // What Tintelle's flash holds, in samples and in time at this period.
    const std::size_t limit = tools::kMaxTableSamples;
    const std::string holds =
        fmt::format("Tintelle's flash holds {} samples at most ({:.2f} s at {} us per sample)",
                    limit, static_cast<double>(limit) * period_us / 1e6, period_us);
    std::size_t keep = limit;
    bool cut_allowed = false;
    if (app.count("--samples") != 0) {
        const auto n = cli::whole_number(samples_text);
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
