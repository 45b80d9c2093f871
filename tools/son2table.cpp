// son2table: an audio file in, the sound table source of Tintelle out.
//
//   son2table INPUT.wav -o Tintelle/Src/bruitverre.cpp [--period-us 91] [--samples 5512]
//                       [--normalise]

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>

#include "sound_table.h"

int main(int argc, char** argv) {
    CLI::App app{"Make Tintelle's sound table (section SecSon) from an audio file"};
    std::string input, output = "-";
    int period_us = 91;
    std::size_t samples = 0;
    bool normalise = false;
    app.add_option("input", input, "audio file (WAV, FLAC, OGG, AIFF...); channels are mixed")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("-o,--output", output, "C++ source to write ('-': standard output)");
    app.add_option("--period-us", period_us, "time between samples in microseconds")
        ->check(CLI::Range(1, 59000));
    app.add_option("--samples", samples, "keep at most this many samples (0: all)");
    app.add_flag("--normalise", normalise, "scale so that the loudest sample is full scale");
    CLI11_PARSE(app, argc, argv);

    try {
        const tools::Audio in = tools::read_audio(input);
        tools::Audio audio = tools::resample(in, 1e6 / period_us);
        if (samples != 0 && audio.samples.size() > samples) {
            audio.samples.resize(samples);
        }
        const auto table = tools::quantise(audio.samples, normalise);
        const std::string source = tools::table_source(table, period_us, input);
        if (output == "-") {
            fmt::print("{}", source);
        } else {
            std::ofstream out(output);
            out << source;
            if (!out) {
                fmt::print(stderr, "son2table: cannot write {}\n", output);
                return 1;
            }
        }
        fmt::print(stderr, "son2table: {} samples at {} us ({:.3f} ms){}\n", table.size(),
                   period_us, table.size() * period_us / 1000.0,
                   period_us == 91
                       ? ""
                       : fmt::format("; set Tintelle's sample timer to {} cycles", period_us * 72));
    } catch (const std::exception& e) {
        fmt::print(stderr, "son2table: {}\n", e.what());
        return 1;
    }
    return 0;
}
