// Levels driven onto input pins from outside, in simulated time: a pulse train or a list of
// level changes, as the command's --drive gives them, and the source that hands them to the chip
// model one edge at a time.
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

// The largest file of levels that --drive reads.
inline constexpr std::size_t kMaxDriveFile = std::size_t{16} << 20;

// "PA0=pulse:high=1500us,low=18500us,from=10ms" (from may be left out: 0), or
// "PA0=file:edges.txt", the file read now (a regular file of at most kMaxDriveFile bytes): one
// "time level" line each, the time with its unit (0 may go without), the level 0, 1 or z; blank
// lines and lines from '#' on are skipped. nullopt with `error` set (one line) when the text or
// the file is not one of those; a line quoted there is made printable and cut at 200 bytes.
std::optional<PinDrive> parse_drive(std::string_view text, std::string& error);

// The drive's source for the chip model: its changes one at a time, each at the cycle that
// cycle_at gives for its time when the model asks for it. It reads `drive` where it is: the
// drive must outlive the source.
std::unique_ptr<chip::DriveSource> drive_source(const PinDrive& drive,
                                                std::function<std::uint64_t(double)> cycle_at);

}  // namespace sim
