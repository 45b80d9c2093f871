// Levels driven onto input pins from outside, in simulated time: a pulse train or a list of
// level changes (the command reads them from its --drive, sim/app/drive_parse.h), and the source
// that hands them to the chip model one edge at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chip.h"

namespace sim {

struct PinDrive {
    chip::Pin pin{chip::Port::A, 0};
    // A pulse train: low from reset to from_ns, then high for high_ns and low for low_ns, again
    // and again.
    double high_ns = 0, low_ns = 0, from_ns = 0;
    // Or, when not empty: these levels from these times (ns from reset), in time order; the
    // last one stays.
    std::vector<std::pair<double, chip::Level>> changes;
};

// The drive's source for the chip model: its changes one at a time, each at the cycle that
// cycle_at gives for its time when the model asks for it. It reads `drive` where it is: the
// drive must outlive the source.
std::unique_ptr<chip::DriveSource> drive_source(const PinDrive& drive,
                                                std::function<std::uint64_t(double)> cycle_at);

}  // namespace sim
