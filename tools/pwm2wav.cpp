// pwm2wav: the recording of a PWM pin (a value change dump from stm32sim), as a WAV to listen to.
//
//   pwm2wav build/out/tintelle.vcd -o build/out/tintelle.wav [--pin PB0] [--rate 44100]
//   pwm2wav build/out/tintelle.vcd -o - | aplay
//
// Exit codes: 0 written, 1 refused (one line on stderr; the output, if it existed, untouched).
// With -o - the WAV goes to standard output, whole, once it is complete (it is made in a
// temporary file first: its header gives its length); a terminal there is refused.

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli_help.h"
#include "pwm_audio.h"
#include "safe_output.h"
#include "sound_table.h"

namespace {

int refuse(const std::string& msg) {
    fmt::print(stderr, "pwm2wav: {}\n", msg);
    return 1;
}

// Copies the finished WAV at `path` to standard output; false (errno set) when a read or a
// write fails.
bool copy_to_stdout(const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::write(STDOUT_FILENO, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            done += w;
        }
    }
    const int saved = errno;
    ::close(in);
    errno = saved;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Render a PWM pin of a VCD recording as sound: its mean level per sample",
                 "pwm2wav"};
    std::string input, output, pin = "PB0", rate_text = "44100";
    cli::add_version(app, "pwm2wav");
    app.allow_extras();  // unknown options are named, with the nearest known one
    app.add_option("input", input, "VCD file written by stm32sim --vcd")->required();
    app.add_option("-o,--output", output,
                   "WAV file to write ('-': standard output, not a terminal)")
        ->required();
    app.add_option("--pin", pin, "the pin's signal name in the VCD")->capture_default_str();
    app.add_option("--rate", rate_text,
                   fmt::format("sample rate of the WAV in Hz, {} to {}", tools::kMinAudioRate,
                               tools::kMaxAudioRate))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
        if (const auto extra = cli::extras_text(app, "pwm2wav")) {
            return refuse(*extra);
        }
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(cli::parse_error_text(app, e, "pwm2wav"));
    }
    const auto rate_value = cli::whole_number(rate_text, 0, 1'000'000'000);
    if (!rate_value) {
        return refuse(fmt::format("--rate {}: not a sample rate in Hz ({} to {}, e.g. 44100)",
                                  rate_text, tools::kMinAudioRate, tools::kMaxAudioRate));
    }
    const int rate = static_cast<int>(*rate_value);
    const bool to_stdout = output == "-";
    if (to_stdout && ::isatty(STDOUT_FILENO) == 1) {
        return refuse(
            "-o -: the standard output is a terminal; redirect it (-o - > out.wav, or "
            "| aplay) or give a file name");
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
        // To standard output: the WAV is made under a temporary name in the temporary folder
        // (removed at the end, or by a signal) and copied out once complete.
        std::string target = output;
        if (to_stdout) {
            const char* tmp = std::getenv("TMPDIR");
            target = (std::filesystem::path(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") /
                      fmt::format("pwm2wav-{}.wav", ::getpid()))
                         .string();
        } else {
            safe_output::check_distinct({input}, {output});
        }
        safe_output::OutputFile out(target);

        std::ifstream in(input, std::ios::binary);
        if (!in) {
            return refuse(fmt::format("{}: cannot open", input));
        }
        // Errors of the WAV file name the output, not the temporary it is written to.
        const auto wav_error = [&](const std::exception& e) {
            const std::string what = e.what();
            const std::string temp = out.temp_path() + ": ";
            return safe_output::FileError(
                fmt::format("{}: cannot write: {}", to_stdout ? target : output,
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
        if (to_stdout) {
            out.prepare();  // synced and closed under its temporary name
            if (!copy_to_stdout(out.temp_path())) {
                return refuse(
                    fmt::format("cannot write the standard output: {}", std::strerror(errno)));
            }
        } else {
            out.commit();
        }
        // The report goes where the WAV does not.
        fmt::print(to_stdout ? stderr : stdout,
                   "pwm2wav: {} -> {}: {} samples at {} Hz ({:.1f} ms), {} level changes of {}\n",
                   input, to_stdout ? "standard output" : output, r.samples, rate,
                   static_cast<double>(r.samples) * 1000.0 / rate, r.changes, pin);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    return 0;
}
