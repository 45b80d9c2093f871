// Fuzz target: pwm2wav's VCD reader and renderer on any bytes. Recordings are cut at 1 ms so that
// each input renders quickly; a refusal is fine, a crash or a sanitizer report is not.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "pwm_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::uint64_t samples = 0;
    try {
        tools::render_vcd(
            in, "PB0", 44100, [&](std::span<const float> s) { samples += s.size(); },
            tools::kFsPerSecond / 1000);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
