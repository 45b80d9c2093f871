// What the core offers a debugger beyond running: watchpoints checked on each data access (in
// the loop's watching variant only) and flash written from outside.
#include <cstring>

#include "cpu.h"

namespace sim {

// A data access of the running instruction, before it is made: one that matches a watchpoint
// abandons the instruction (the loop catches WatchStop), so that the debugger stops before it.
void Cpu::note_access(std::uint32_t addr, unsigned size, bool write) {
    if (pass_watch) {
        return;
    }
    const std::uint64_t lo = addr;
    const std::uint64_t hi = lo + size;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        const Watchpoint& w = watches_[i];
        if ((write ? w.write : w.read) && lo < std::uint64_t{w.addr} + w.length && w.addr < hi) {
            watch_hit_ = WatchHit{addr, size, write, i};
            halt_request = true;
            throw WatchStop{};
        }
    }
}

bool Cpu::write_flash(std::uint32_t addr, const void* in, std::size_t n) {
    if (addr - kFlashBase >= kFlashSize || n > kFlashBase + kFlashSize - addr) {
        return false;
    }
    std::memcpy(flash_.data() + (addr - kFlashBase), in, n);
    invalidate(addr, n);
    return true;
}

}  // namespace sim
