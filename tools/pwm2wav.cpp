// pwm2wav: the recording of a PWM pin (a value change dump from stm32sim), as a WAV to listen to.
//
//   pwm2wav build/out/tintelle.vcd -o build/out/tintelle.wav [--pin PB0] [--rate 44100]

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>

#include "pwm_audio.h"
#include "sound_table.h"

int main(int argc, char** argv) {
    CLI::App app{"Render a PWM pin of a VCD recording as sound: its mean level per sample"};
    std::string input, output, pin = "PB0";
    int rate = 44100;
    app.add_option("input", input, "VCD file written by stm32sim --vcd")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("-o,--output", output, "WAV file to write")->required();
    app.add_option("--pin", pin, "the pin's signal name in the VCD");
    app.add_option("--rate", rate, "sample rate of the WAV")->check(CLI::Range(1000, 192000));
    CLI11_PARSE(app, argc, argv);

    try {
        std::ifstream in(input);
        const tools::PinTrace trace = tools::read_vcd_pin(in, pin);
        const auto audio = tools::pwm_to_audio(trace, rate);
        tools::write_wav(output, audio, rate);
        fmt::print("pwm2wav: {} -> {}: {} samples at {} Hz ({:.1f} ms), {} level changes of {}\n",
                   input, output, audio.size(), rate, audio.size() * 1000.0 / rate,
                   trace.changes.size(), pin);
    } catch (const std::exception& e) {
        fmt::print(stderr, "pwm2wav: {}\n", e.what());
        return 1;
    }
    return 0;
}
