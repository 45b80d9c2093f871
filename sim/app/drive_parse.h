// The command's --drive: a pin's driven levels, a pulse train or a file of level changes
// (sim::PinDrive, drive_spec.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "drive_spec.h"

namespace app {

// The largest file of levels that --drive reads.
inline constexpr std::size_t kMaxDriveFile = std::size_t{16} << 20;

// "PA0=pulse:high=1500us,low=18500us,from=10ms" (from may be left out: 0), or
// "PA0=file:edges.txt", the file read now (a regular file of at most kMaxDriveFile bytes): one
// "time level" line each, the time with its unit (0 may go without), the level 0, 1 or z; blank
// lines and lines from '#' on are skipped. nullopt with `error` set (one line) when the text or
// the file is not one of those; a line quoted there is made printable and cut at 200 bytes.
std::optional<sim::PinDrive> parse_drive(std::string_view text, std::string& error);

}  // namespace app
