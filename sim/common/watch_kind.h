// A debugger's watchpoints: which data accesses they catch (gdb's Z2 write, Z3 read and Z4
// access watchpoints). The simulator's watchpoints (Simulator::add_watchpoint) and the GDB
// server's target (GdbTarget::insert_watchpoint) both take this one type. Header only, with no
// other dependency, as core_regs.h.
#pragma once

#include <cstdint>

namespace armv7m {

enum class WatchKind : std::uint8_t { Write, Read, Access };

}  // namespace armv7m
