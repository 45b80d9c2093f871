// One client's session with the GDB server: the packets' meaning, over a Connection (which owns
// the framing). Registers (g, G, p, P), memory (m, M, X), breakpoints and watchpoints (Z, z) with
// the server's limits, runs and steps (c, s, C, S, vCont) reported as stop replies, the queries
// (qSupported, qXfer for the target description and the memory map, ...), flash programming
// (vFlashErase, vFlashWrite, vFlashDone), detach and kill (D, k, vKill) and the monitor commands
// (qRcmd: reset, summary, time and help here, the others in monitor.h).
//
// The breakpoints and watchpoints are the client's: clear_points() takes them out of the target
// when it leaves. The target's state as the clients see it (TargetState) is the server's, kept
// from one client to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "gdb_server.h"
#include "gdb_target.h"

namespace gdb {

class Session {
public:
    // Continue: the session goes on. Gone: the client left (or was dropped). Woken: stop().
    enum class Outcome : std::uint8_t { Continue, Detached, Killed, Gone, Woken };

    // slice_cycles: core cycles per run slice between polls of the connection.
    Session(GdbTarget& target, TargetState& state, Connection& io, std::uint64_t slice_cycles)
        : t(target), state(state), io(io), slice_cycles(slice_cycles) {}

    // Serves packets until the client detaches, kills the target or leaves, or stop().
    Outcome run();
    // How serve() ends after a session with this outcome; nullopt: it waits for the next client.
    std::optional<ServeEnd> end_of(Outcome outcome) const;
    // Takes out of the target every breakpoint and watchpoint this client put in.
    void clear_points();

private:
    struct Breakpoint {
        bool sw = false;
        bool hw = false;
    };
    struct Watchpoint {
        std::uint32_t addr;
        std::uint32_t length;
        WatchKind kind;
        bool operator==(const Watchpoint&) const = default;
    };

    Outcome ended() const;
    void reply(std::string_view payload);
    // "O" + hex packets: text for the debugger's console.
    void console(std::string_view text);

    Outcome dispatch(std::string_view p);
    Outcome bad();
    Outcome not_running();

    void read_all_registers();
    void write_all_registers(std::string_view args);
    void read_one_register(std::string_view args);
    void write_one_register(std::string_view args);

    void read_memory(std::string_view args);
    // "addr,len:data": hex data (M), or binary (X).
    void write_memory(std::string_view args, bool binary);

    Outcome resume_packet(bool step, std::string_view addr_text);
    Outcome resume(bool step);
    void report(const StopInfo& stop);
    std::string breakpoint_reason();
    std::string watchpoint_reason(const StopInfo& stop) const;
    void kill();
    void restart();

    void breakpoint_packet(bool insert, std::string_view args);
    std::string_view insert_breakpoint(std::uint32_t addr, bool hw);
    std::string_view remove_breakpoint(std::uint32_t addr, bool hw);
    std::string_view insert_watchpoint(const Watchpoint& w);
    std::string_view remove_watchpoint(const Watchpoint& w);
    std::size_t hw_count() const;
    std::size_t sw_count() const;

    void query(std::string_view p);
    void supported(std::string_view p);
    void xfer(std::string_view args);
    void monitor(std::string_view hex_command);

    Outcome v_packet(std::string_view p);
    Outcome v_cont(std::string_view actions);
    const MemoryRegion* flash_region(std::uint32_t addr, std::uint64_t length);
    void flash_erase(std::string_view args);
    void flash_write(std::string_view args);

    GdbTarget& t;
    TargetState& state;
    Connection& io;
    std::uint64_t slice_cycles;
    bool extended = false;
    bool client_swbreak = false;
    bool client_hwbreak = false;
    std::map<std::uint32_t, Breakpoint> breakpoints;
    std::vector<Watchpoint> watchpoints;
    std::vector<MemoryRegion> regions;
};

}  // namespace gdb
