// What the GDB server needs from the thing it debugs: an ARMv7-M core with its memory, able to
// run in bounded slices so that the server can watch its socket (Ctrl-C, a client that leaves)
// between them. The server owns the protocol, the breakpoint bookkeeping and their limits; the
// target only executes, stops and reports why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_regs.h"
#include "watch_kind.h"

namespace gdb {

// The core registers, numbered as the target description, the 'g' packet and the 'p' and 'P'
// packets number them (core_regs.h, shared with the simulator).
using armv7m::kRegCount;
using armv7m::Reg;
using armv7m::reg_name;
// Which accesses a watchpoint catches (watch_kind.h, shared with the simulator).
using armv7m::WatchKind;

// Why execution stopped.
enum class StopKind : std::uint8_t {
    Step,         // step() executed one instruction (or entered an exception handler)
    Breakpoint,   // pc is a breakpoint address; the instruction there has not executed
    Watchpoint,   // an access matched a watchpoint: stopped before it, as gdb takes it on ARM
    Interrupted,  // halted on request: Ctrl-C, or the client left while the target ran
    Fault,        // a fault exception was taken; message names it ("HardFault", ...)
    HandlerSpin,  // a handler branches to itself and nothing can pre-empt it
    Lockup,       // a fault that could not be taken
    TimeLimit,    // the simulated time allowed for the run has passed
    Exited,       // the target cannot run any more; exit_code says how it ended
};

struct StopInfo {
    StopKind kind = StopKind::Step;
    // Watchpoint: the data address of the access, its size in bytes and the kind of the
    // watchpoint that matched (as inserted).
    std::uint32_t addr = 0;
    std::uint32_t length = 1;
    WatchKind watch = WatchKind::Write;
    std::string message;  // one line for the debugger's console (faults, spins, lockup, time)
    int exit_code = 0;    // Exited

    static StopInfo of(StopKind kind, std::string message = {}) {
        StopInfo s;
        s.kind = kind;
        s.message = std::move(message);
        return s;
    }
    static StopInfo watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
        StopInfo s = of(StopKind::Watchpoint);
        s.addr = addr;
        s.length = length;
        s.watch = kind;
        return s;
    }
    static StopInfo exited(int code, std::string message = {}) {
        StopInfo s = of(StopKind::Exited, std::move(message));
        s.exit_code = code;
        return s;
    }
};

struct MemoryRegion {
    enum class Type : std::uint8_t { Ram, Flash, Rom };
    Type type;
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t block_size = 0;  // Flash: the erase unit
};

// STM32F103 medium density, as the debugger should see it: 64 KiB of flash in 1 KiB pages,
// 20 KiB of RAM, and the peripheral and core-peripheral spaces (readable and writable, so that
// the debugger does not refuse their registers).
std::vector<MemoryRegion> stm32f103_memory_map();

class GdbTarget {
public:
    virtual ~GdbTarget() = default;

    // ---- Registers (only called while halted) -------------------------------------------------
    virtual std::uint32_t read_register(Reg r) = 0;
    virtual void write_register(Reg r, std::uint32_t value) = 0;

    // ---- Memory -------------------------------------------------------------------------------
    // Reads without side effects: a peripheral register read that clears a flag on the chip
    // must not clear it. False if any byte of the range cannot be read.
    virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
    // Writes as a store of the firmware would, through the chip model for peripherals.
    virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) = 0;
    // The peripheral register at addr, width bytes (2 or 4), read without side effects as
    // read_memory does; nullopt when the target has no register there (a block or a register it
    // does not model). By default: read_memory, as a target that holds every address.
    virtual std::optional<std::uint32_t> peek_register(std::uint32_t addr, unsigned width) {
        std::uint8_t b[4] = {};
        if (width == 0 || width > 4 || !read_memory(addr, std::span(b, width))) return std::nullopt;
        return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
               (std::uint32_t{b[3]} << 24);
    }

    // ---- Flash programming ('load'): erase, writes, then done ------------------------------
    // The server checks that each range lies in a Flash region and that erases are whole blocks.
    virtual bool flash_erase(std::uint32_t addr, std::uint32_t length) = 0;
    virtual bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) = 0;
    virtual bool flash_done() = 0;

    // ---- Execution ----------------------------------------------------------------------------
    // Executes one instruction, even when a breakpoint is at pc. Usually returns Step; a fault,
    // a watchpoint or a lockup caused by that instruction are reported instead.
    virtual StopInfo step() = 0;
    // Runs for at most about max_cycles core cycles. nullopt: nothing stopped it, and the next
    // call goes on from there. resumed: this is the first slice after a halt, so the instruction
    // at pc executes even when a breakpoint is there; breakpoints stop every other instruction
    // before it executes, including the first instruction of a later slice.
    virtual std::optional<StopInfo> run_slice(std::uint64_t max_cycles, bool resumed) = 0;

    // ---- Breakpoints and watchpoints ----------------------------------------------------------
    // The server inserts each address or range once and keeps within its limits (software and
    // hardware breakpoints both arrive here). False: the target cannot put one there.
    virtual bool insert_breakpoint(std::uint32_t addr) = 0;
    virtual void remove_breakpoint(std::uint32_t addr) = 0;
    virtual bool insert_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) = 0;
    virtual void remove_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) = 0;

    // ---- Control ------------------------------------------------------------------------------
    // Resets the core and the chip; the target stays halted at the reset vector.
    virtual void reset() = 0;
    // Texts for 'monitor summary' and 'monitor time' (the run so far; simulated time and cycles).
    virtual std::string summary_text() = 0;
    virtual std::string time_text() = 0;
    // 'monitor file PATH': the image file the target compares a load with; the console text.
    virtual std::string image_file(std::string_view /*path*/) {
        return "file: this target reads no image file\n";
    }
    // The client detached (the target may run on by itself) or killed the target.
    virtual void detach() {}
    virtual void kill() {}

    virtual std::vector<MemoryRegion> memory_map() { return stm32f103_memory_map(); }
};

}  // namespace gdb
