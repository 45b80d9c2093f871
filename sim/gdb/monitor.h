// The monitor commands that look at or change the target without the session's state: memory
// words (mdw, mww), a peripheral block's registers decoded (reg BLOCK), the core registers
// (reg), the image file a load is compared with (file PATH), halt and resume. The session handles
// reset, summary, time and help itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gdb_target.h"

namespace gdb {

// The console text of the command, or nullopt when cmd is not one of these.
std::optional<std::string> target_monitor(GdbTarget& t, std::string_view cmd);

// Their lines of 'monitor help'.
std::string_view target_monitor_help();

}  // namespace gdb
