// pwm2wav: the recording of a PWM pin (a value change dump from stm32sim), as a WAV to listen to.
//
//   pwm2wav build/out/tintelle.vcd -o build/out/tintelle.wav [--pin PB0] [--rate 44100]
//
// Exit codes: 0 written, 1 refused (one line on stderr; the output, if it existed, untouched).

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <optional>

#include "pwm_audio.h"
#include "safe_output.h"
#include "sound_table.h"

namespace {

int refuse(const std::string& msg) {
    fmt::print(stderr, "pwm2wav: {}\n", msg);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Render a PWM pin of a VCD recording as sound: its mean level per sample"};
    std::string input, output, pin = "PB0";
    int rate = 44100;
    app.add_option("input", input, "VCD file written by stm32sim --vcd")->required();
    app.add_option("-o,--output", output, "WAV file to write")->required();
    app.add_option("--pin", pin, "the pin's signal name in the VCD");
    app.add_option("--rate", rate,
                   fmt::format("sample rate of the WAV, {} to {}", tools::kMinAudioRate,
                               tools::kMaxAudioRate));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(e.what());
    }
    if (rate < tools::kMinAudioRate || rate > tools::kMaxAudioRate) {
        return refuse(fmt::format(
            "--rate {}: the pin's 1 MHz average is rendered at {} to {} Hz (the resampler "
            "divides by 256 at most)",
            rate, tools::kMinAudioRate, tools::kMaxAudioRate));
    }

    try {
        // Everything that can be refused is refused before the first sample is made.
        safe_output::check_input(input);
        safe_output::check_distinct({input}, {output});
        safe_output::OutputFile out(output);

        std::ifstream in(input, std::ios::binary);
        if (!in) {
            return refuse(fmt::format("{}: cannot open", input));
        }
        // Errors of the WAV file name the output, not the temporary it is written to.
        const auto wav_error = [&](const std::exception& e) {
            const std::string what = e.what();
            const std::string temp = out.temp_path() + ": ";
            return safe_output::FileError(
                fmt::format("{}: cannot write: {}", output,
                            what.rfind(temp, 0) == 0 ? what.substr(temp.size()) : what));
        };
        std::optional<tools::WavWriter> wav;
        try {
            wav.emplace(out.temp_path(), rate);
        } catch (const std::runtime_error& e) {
            throw wav_error(e);
        }
        tools::Rendered r{};
        try {
            r = tools::render_vcd(in, pin, rate, [&](std::span<const float> s) {
                try {
                    wav->write(s);
                } catch (const std::runtime_error& e) {
                    throw wav_error(e);
                }
            });
        } catch (const safe_output::FileError& e) {
            return refuse(e.what());
        } catch (const std::runtime_error& e) {
            return refuse(fmt::format("{}: {}", input, e.what()));  // what is wrong with the VCD
        }
        if (in.bad()) {
            return refuse(fmt::format("{}: read error", input));
        }
        try {
            wav->close();
        } catch (const std::runtime_error& e) {
            throw wav_error(e);
        }
        out.commit();
        fmt::print("pwm2wav: {} -> {}: {} samples at {} Hz ({:.1f} ms), {} level changes of {}\n",
                   input, output, r.samples, rate, static_cast<double>(r.samples) * 1000.0 / rate,
                   r.changes, pin);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    return 0;
}
