// A PWM pin's recording, heard as sound: the average level of the pin over each output sample.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace tools {

// One pin's level changes from a value change dump: time in ns, level 0, 1, or -1 for z/x.
struct PinTrace {
    std::string pin;
    double end_ns = 0;  // time of the last timestamp in the file
    struct Change {
        double t_ns;
        int level;
    };
    std::vector<Change> changes;
};

// Reads the changes of the 1-bit variable named `pin` from a VCD file. Throws
// std::runtime_error with a one-line message (unknown pin, malformed file).
PinTrace read_vcd_pin(std::istream& in, const std::string& pin);

// The pin's mean level, from 0..1 mapped to -1..1, low-pass filtered and sampled at `rate`; a
// floating pin counts as half way (silence).
std::vector<float> pwm_to_audio(const PinTrace& trace, int rate);

}  // namespace tools
