#include "session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "monitor.h"
#include "rsp.h"

namespace gdb {

namespace {

constexpr std::string_view kErrMalformed = "E01";
constexpr std::string_view kErrTooLong = "E02";
constexpr std::string_view kErrRefused = "E03";
constexpr std::string_view kErrNoSlot = "E04";
constexpr std::string_view kErrNotRunning = "E05";

// The one thread the target has, as the client numbers threads.
constexpr std::uint32_t kThread = 1;

constexpr unsigned kSigInt = 2;
constexpr unsigned kSigTrap = 5;
constexpr unsigned kSigSegv = 11;

// "a,b" split at the first sep; nullopt when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view s, char sep) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(0, at), s.substr(at + 1)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_pair(std::string_view s, char sep) {
    const auto parts = split(s, sep);
    if (!parts) return std::nullopt;
    const auto a = rsp::parse_u32(parts->first);
    const auto b = rsp::parse_u32(parts->second);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string stop_packet(unsigned signal, std::string_view reason = {}) {
    return fmt::format("T{:02x}{}thread:{:x};", signal, reason, kThread);
}

// A thread id of an H or T packet or a vCont action: ours, or any (0, -1).
bool thread_ok(std::string_view id) {
    if (id == "-1" || id == "0") return true;
    const auto v = rsp::parse_u32(id);
    return v && *v == kThread;
}

// "addr,len:data" with len bytes of data (decoded); nullopt when malformed.
struct WriteArgs {
    std::uint32_t addr;
    std::vector<std::uint8_t> data;
};
template <typename Decode>
std::optional<WriteArgs> parse_write(std::string_view args, Decode decode) {
    const auto head_data = split(args, ':');
    if (!head_data) return std::nullopt;
    const auto range = parse_pair(head_data->first, ',');
    if (!range) return std::nullopt;
    auto data = decode(head_data->second);
    if (!data || data->size() != range->second) return std::nullopt;
    if (std::uint64_t{range->first} + data->size() > 0x100000000ULL) return std::nullopt;
    return WriteArgs{range->first, std::move(*data)};
}

std::string ends_in_newline(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

Session::Outcome Session::run() {
    std::string packet;
    for (;;) {
        const auto rx = io.receive(packet);
        if (rx == Connection::Rx::End) return ended();
        if (rx == Connection::Rx::TooLong) {
            reply(kErrTooLong);
        } else if (const Outcome o = dispatch(packet); o != Outcome::Continue) {
            return o;
        }
        if (io.status() != Connection::Status::Ok) return ended();
    }
}

std::optional<ServeEnd> Session::end_of(Outcome outcome) const {
    switch (outcome) {
        case Outcome::Detached:
            return ServeEnd::Detached;
        case Outcome::Killed:
            return ServeEnd::Killed;
        case Outcome::Woken:
            return ServeEnd::Stopped;
        case Outcome::Gone:
        case Outcome::Continue:
            break;
    }
    if (!state.alive) return state.dead_end;
    return std::nullopt;
}

void Session::clear_points() {
    for (const auto& [addr, bp] : breakpoints) t.remove_breakpoint(addr);
    for (const auto& w : watchpoints) t.remove_watchpoint(w.addr, w.length, w.kind);
    breakpoints.clear();
    watchpoints.clear();
}

Session::Outcome Session::ended() const {
    return io.status() == Connection::Status::Woken ? Outcome::Woken : Outcome::Gone;
}

void Session::reply(std::string_view payload) {
    io.send(payload);
}

void Session::console(std::string_view text) {
    // "O" + hex, in pieces that fit a packet.
    constexpr std::size_t kPiece = (rsp::kMaxPayload - 1) / 2;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        std::string packet("O");  // appended, not "O" + ...: see rsp::xfer_chunk
        packet += rsp::hex(text.substr(at, kPiece));
        if (!io.send(packet)) return;
    }
}

// ---- Packets ------------------------------------------------------------------------------------

Session::Outcome Session::dispatch(std::string_view p) {
    if (p.empty()) {
        reply("");
        return Outcome::Continue;
    }
    const char kind = p.front();
    const std::string_view args = p.substr(1);
    switch (kind) {
        case '!':
            extended = true;
            reply("OK");
            return Outcome::Continue;
        case '?':
            reply(state.last_stop);
            return Outcome::Continue;
        case 'g':
            if (!args.empty()) return bad();
            if (!state.alive) return not_running();
            read_all_registers();
            return Outcome::Continue;
        case 'G':
            if (!state.alive) return not_running();
            write_all_registers(args);
            return Outcome::Continue;
        case 'p':
            if (!state.alive) return not_running();
            read_one_register(args);
            return Outcome::Continue;
        case 'P':
            if (!state.alive) return not_running();
            write_one_register(args);
            return Outcome::Continue;
        case 'm':
            if (!state.alive) return not_running();
            read_memory(args);
            return Outcome::Continue;
        case 'M':
            if (!state.alive) return not_running();
            write_memory(args, false);
            return Outcome::Continue;
        case 'X':
            if (!state.alive) return not_running();
            write_memory(args, true);
            return Outcome::Continue;
        case 'c':
        case 's':
            return resume_packet(kind == 's', args);
        case 'C':
        case 'S': {
            // The signal is not delivered (there are none on this target); an address may
            // follow it.
            const auto parts = split(args, ';');
            if (!rsp::parse_u32(parts ? parts->first : args)) return bad();
            return resume_packet(kind == 'S', parts ? parts->second : std::string_view{});
        }
        case 'Z':
        case 'z':
            if (!state.alive) return not_running();
            breakpoint_packet(kind == 'Z', args);
            return Outcome::Continue;
        case 'k':
            // No reply: the client takes the closed connection as the kill done. The session
            // ends in extended mode too, so that the run ends and writes its outputs.
            kill();
            return Outcome::Killed;
        case 'D':
            reply("OK");
            t.detach();
            return Outcome::Detached;
        case 'H':
            if (args.empty() || (args[0] != 'g' && args[0] != 'c')) return bad();
            reply("OK");
            return Outcome::Continue;
        case 'T':
            reply(thread_ok(args) ? "OK" : kErrMalformed);
            return Outcome::Continue;
        case 'R':
            restart();  // no reply
            return Outcome::Continue;
        case 'q':
        case 'Q':
            query(p);
            return Outcome::Continue;
        case 'v':
            return v_packet(p);
        default:
            reply("");  // not supported
            return Outcome::Continue;
    }
}

Session::Outcome Session::bad() {
    reply(kErrMalformed);
    return Outcome::Continue;
}

Session::Outcome Session::not_running() {
    reply(kErrNotRunning);
    return Outcome::Continue;
}

// ---- Registers ----------------------------------------------------------------------------------

void Session::read_all_registers() {
    std::string out;
    out.reserve(kRegCount * 8);
    for (std::size_t i = 0; i < kRegCount; ++i) {
        out += rsp::hex_u32_le(t.read_register(static_cast<Reg>(i)));
    }
    reply(out);
}

void Session::write_all_registers(std::string_view args) {
    if (args.size() != kRegCount * 8) {
        reply(kErrMalformed);
        return;
    }
    std::array<std::uint32_t, kRegCount> values{};
    for (std::size_t i = 0; i < kRegCount; ++i) {
        const auto v = rsp::parse_u32_le(args.substr(i * 8, 8));
        if (!v) {
            reply(kErrMalformed);
            return;
        }
        values.at(i) = *v;
    }
    for (std::size_t i = 0; i < kRegCount; ++i) {
        t.write_register(static_cast<Reg>(i), values.at(i));
    }
    reply("OK");
}

void Session::read_one_register(std::string_view args) {
    const auto n = rsp::parse_u32(args);
    if (!n || *n >= kRegCount) {
        reply(kErrMalformed);
        return;
    }
    reply(rsp::hex_u32_le(t.read_register(static_cast<Reg>(*n))));
}

void Session::write_one_register(std::string_view args) {
    const auto parts = split(args, '=');
    const auto n = parts ? rsp::parse_u32(parts->first) : std::nullopt;
    const auto v = parts ? rsp::parse_u32_le(parts->second) : std::nullopt;
    if (!n || !v || *n >= kRegCount) {
        reply(kErrMalformed);
        return;
    }
    t.write_register(static_cast<Reg>(*n), *v);
    reply("OK");
}

// ---- Memory -------------------------------------------------------------------------------------

void Session::read_memory(std::string_view args) {
    const auto range = parse_pair(args, ',');
    if (!range || range->second == 0) {
        reply(kErrMalformed);
        return;
    }
    // A shorter reply than asked for is allowed; keep it within one packet.
    const std::size_t n = std::min<std::size_t>(range->second, rsp::kMaxPayload / 2);
    if (std::uint64_t{range->first} + n > 0x100000000ULL) {
        reply(kErrRefused);
        return;
    }
    std::vector<std::uint8_t> bytes(n);
    if (!t.read_memory(range->first, bytes)) {
        reply(kErrRefused);
        return;
    }
    reply(rsp::hex(bytes));
}

void Session::write_memory(std::string_view args, bool binary) {
    const auto w = binary ? parse_write(args, rsp::unescape) : parse_write(args, rsp::unhex);
    if (!w) {
        reply(kErrMalformed);
        return;
    }
    if (w->data.empty()) {  // the client probing for X support
        reply("OK");
        return;
    }
    reply(t.write_memory(w->addr, w->data) ? "OK" : kErrRefused);
}

// ---- Running ------------------------------------------------------------------------------------

Session::Outcome Session::resume_packet(bool step, std::string_view addr_text) {
    if (!state.alive) return not_running();
    if (!addr_text.empty()) {
        const auto addr = rsp::parse_u32(addr_text);
        if (!addr) return bad();
        t.write_register(Reg::PC, *addr);
    }
    return resume(step);
}

Session::Outcome Session::resume(bool step) {
    if (step) {
        report(t.step());
        return Outcome::Continue;
    }
    for (bool resumed = true;; resumed = false) {
        if (auto stop = t.run_slice(slice_cycles, resumed)) {
            report(*stop);
            return Outcome::Continue;
        }
        if (io.poll_interrupt()) {
            report(StopInfo::of(StopKind::Interrupted));
            return Outcome::Continue;
        }
        if (io.status() != Connection::Status::Ok) {
            // Halted where it is; the next client hears of it as an interrupt.
            state.last_stop = stop_packet(kSigInt);
            return ended();
        }
    }
}

// Sends the stop reply (after a console line for the stops that need telling).
void Session::report(const StopInfo& stop) {
    std::string packet;
    switch (stop.kind) {
        case StopKind::Step:
            packet = stop_packet(kSigTrap);
            break;
        case StopKind::Breakpoint:
            packet = stop_packet(kSigTrap, breakpoint_reason());
            break;
        case StopKind::Watchpoint:
            packet = stop_packet(kSigTrap, watchpoint_reason(stop));
            break;
        case StopKind::Interrupted:
            packet = stop_packet(kSigInt);
            break;
        case StopKind::Fault:
            console(fmt::format("Fault: {}\n", stop.message));
            packet = stop_packet(kSigSegv);
            break;
        case StopKind::Lockup:
            console(fmt::format("Lockup: {}\n", stop.message));
            packet = stop_packet(kSigSegv);
            break;
        case StopKind::HandlerSpin:
        case StopKind::TimeLimit:
            // No signal: the debugger says "Program stopped." after the reason.
            if (!stop.message.empty()) console(stop.message + "\n");
            packet = stop_packet(0);
            break;
        case StopKind::Exited:
            if (!stop.message.empty()) console(stop.message + "\n");
            packet = fmt::format("W{:02x}", static_cast<unsigned>(stop.exit_code) & 0xFFU);
            state.alive = false;
            state.dead_end = ServeEnd::Exited;
            break;
    }
    state.last_stop = packet;
    reply(packet);
}

std::string Session::breakpoint_reason() {
    const auto it = breakpoints.find(t.read_register(Reg::PC));
    if (it == breakpoints.end()) return {};
    if (it->second.sw && client_swbreak) return "swbreak:;";
    if (it->second.hw && client_hwbreak) return "hwbreak:;";
    return {};
}

std::string Session::watchpoint_reason(const StopInfo& stop) const {
    // The debugger matches the address against the watched range: report an address inside
    // it, even when a wider access only overlapped it.
    const std::uint64_t lo = stop.addr;
    const std::uint64_t hi = lo + std::max<std::uint32_t>(stop.length, 1);
    const Watchpoint* match = nullptr;
    for (const auto& w : watchpoints) {
        if (lo < std::uint64_t{w.addr} + w.length && w.addr < hi) {
            if (match == nullptr || w.kind == stop.watch) match = &w;
        }
    }
    const std::uint32_t addr = match ? std::max(stop.addr, match->addr) : stop.addr;
    const WatchKind kind = match ? match->kind : stop.watch;
    const char* name = kind == WatchKind::Write  ? "watch"
                       : kind == WatchKind::Read ? "rwatch"
                                                 : "awatch";
    return fmt::format("{}:{:x};", name, addr);
}

void Session::kill() {
    t.kill();
    state.alive = false;
    state.dead_end = ServeEnd::Killed;
    state.last_stop = "X09";
}

void Session::restart() {
    t.reset();
    state.alive = true;
    state.last_stop = stop_packet(kSigTrap);
}

// ---- Breakpoints and watchpoints ----------------------------------------------------------------

void Session::breakpoint_packet(bool insert, std::string_view args) {
    // "type,addr,kind" (conditions after ';' are not advertised, so not expected).
    const auto type_rest = split(args, ',');
    if (!type_rest) {
        reply(kErrMalformed);
        return;
    }
    const auto type = rsp::parse_u32(type_rest->first);
    std::string_view body = type_rest->second;
    if (const auto cond = split(body, ';')) body = cond->first;
    const auto addr_kind = parse_pair(body, ',');
    if (!type || !addr_kind) {
        reply(kErrMalformed);
        return;
    }
    const auto [addr, size] = *addr_kind;
    switch (*type) {
        case 0:
        case 1:
            // The kind is the breakpoint's size: 2 (16-bit Thumb), 3 (32-bit Thumb-2) or 4.
            if (size < 2 || size > 4) {
                reply(kErrMalformed);
                return;
            }
            reply(insert ? insert_breakpoint(addr, *type == 1)
                         : remove_breakpoint(addr, *type == 1));
            return;
        case 2:
        case 3:
        case 4: {
            if (size == 0 || std::uint64_t{addr} + size > 0x100000000ULL) {
                reply(kErrMalformed);
                return;
            }
            const auto kind = *type == 2   ? WatchKind::Write
                              : *type == 3 ? WatchKind::Read
                                           : WatchKind::Access;
            const Watchpoint w{addr, size, kind};
            reply(insert ? insert_watchpoint(w) : remove_watchpoint(w));
            return;
        }
        default:
            reply("");  // unknown type: not supported
    }
}

std::string_view Session::insert_breakpoint(std::uint32_t addr, bool hw) {
    auto it = breakpoints.find(addr);
    if (it != breakpoints.end()) {
        bool& flag = hw ? it->second.hw : it->second.sw;
        if (!flag && hw && hw_count() >= kMaxHwBreakpoints) return kErrNoSlot;
        flag = true;  // the target holds this address already
        return "OK";
    }
    if (hw ? hw_count() >= kMaxHwBreakpoints : sw_count() >= kMaxSwBreakpoints) {
        return kErrNoSlot;
    }
    if (!t.insert_breakpoint(addr)) return kErrRefused;
    breakpoints[addr] = Breakpoint{.sw = !hw, .hw = hw};
    return "OK";
}

std::string_view Session::remove_breakpoint(std::uint32_t addr, bool hw) {
    auto it = breakpoints.find(addr);
    if (it == breakpoints.end()) return "OK";
    (hw ? it->second.hw : it->second.sw) = false;
    if (!it->second.hw && !it->second.sw) {
        t.remove_breakpoint(addr);
        breakpoints.erase(it);
    }
    return "OK";
}

std::string_view Session::insert_watchpoint(const Watchpoint& w) {
    if (std::find(watchpoints.begin(), watchpoints.end(), w) != watchpoints.end()) return "OK";
    if (watchpoints.size() >= kMaxWatchpoints) return kErrNoSlot;
    if (!t.insert_watchpoint(w.addr, w.length, w.kind)) return kErrRefused;
    watchpoints.push_back(w);
    return "OK";
}

std::string_view Session::remove_watchpoint(const Watchpoint& w) {
    const auto it = std::find(watchpoints.begin(), watchpoints.end(), w);
    if (it != watchpoints.end()) {
        t.remove_watchpoint(w.addr, w.length, w.kind);
        watchpoints.erase(it);
    }
    return "OK";
}

std::size_t Session::hw_count() const {
    return static_cast<std::size_t>(std::count_if(breakpoints.begin(), breakpoints.end(),
                                                  [](const auto& b) { return b.second.hw; }));
}
std::size_t Session::sw_count() const {
    return static_cast<std::size_t>(std::count_if(breakpoints.begin(), breakpoints.end(),
                                                  [](const auto& b) { return b.second.sw; }));
}

// ---- Queries ------------------------------------------------------------------------------------

void Session::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        supported(p);
    } else if (p == "QStartNoAckMode") {
        reply("OK");  // acknowledged in the old mode, then no more acks
        io.set_ack(false);
    } else if (p == "qC") {
        reply(fmt::format("QC{:x}", kThread));
    } else if (p == "qAttached" || starts_with(p, "qAttached:")) {
        reply("1");  // as with a probe: attached to a running system, so quit detaches
    } else if (p == "qOffsets") {
        reply("Text=0;Data=0;Bss=0");
    } else if (starts_with(p, "qSymbol:")) {
        reply("OK");  // no symbols wanted
    } else if (p == "qfThreadInfo") {
        reply(state.alive ? fmt::format("m{:x}", kThread) : "l");
    } else if (p == "qsThreadInfo") {
        reply("l");
    } else if (starts_with(p, "qXfer:")) {
        xfer(p.substr(6));
    } else if (starts_with(p, "qRcmd,")) {
        monitor(p.substr(6));
    } else {
        reply("");
    }
}

void Session::supported(std::string_view p) {
    if (const auto features = split(p, ':')) {
        std::string_view rest = features->second;
        while (!rest.empty()) {
            const auto next = split(rest, ';');
            const std::string_view f = next ? next->first : rest;
            if (f == "swbreak+") client_swbreak = true;
            if (f == "hwbreak+") client_hwbreak = true;
            rest = next ? next->second : std::string_view{};
        }
    }
    reply(
        fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
                    "QStartNoAckMode+;vContSupported+",
                    rsp::kMaxPayload));
}

// "features:read:target.xml:off,len" or "memory-map:read::off,len".
void Session::xfer(std::string_view args) {
    const auto object_rest = split(args, ':');
    const auto op_rest = object_rest ? split(object_rest->second, ':') : std::nullopt;
    const auto annex_range = op_rest ? split(op_rest->second, ':') : std::nullopt;
    if (!annex_range || op_rest->first != "read") {
        reply(object_rest ? "" : kErrMalformed);
        return;
    }
    const std::string_view object = object_rest->first;
    const std::string_view annex = annex_range->first;
    const auto range = parse_pair(annex_range->second, ',');
    std::string doc;
    if (object == "features") {
        if (annex != "target.xml") {
            reply(kErrMalformed);
            return;
        }
        doc = rsp::target_xml();
    } else if (object == "memory-map") {
        doc = rsp::memory_map_xml(t.memory_map());
    } else {
        reply("");
        return;
    }
    if (!range) {
        reply(kErrMalformed);
        return;
    }
    reply(rsp::xfer_chunk(doc, range->first, range->second));
}

void Session::monitor(std::string_view hex_command) {
    const auto bytes = rsp::unhex(hex_command);
    if (!bytes) {
        reply(kErrMalformed);
        return;
    }
    const std::string text(bytes->begin(), bytes->end());
    const std::string_view cmd = trim(text);
    if (cmd == "reset" || cmd == "reset halt" || cmd == "reset init") {
        restart();
        // The debugger keeps the registers it read until the next stop; say how to see the
        // new ones at once.
        console(
            fmt::format("Reset: halted at the reset vector, pc {:#010x}\n"
                        "(gdb shows the registers of before until the next stop, or after "
                        "'maintenance flush register-cache')\n",
                        t.read_register(Reg::PC)));
    } else if (cmd == "reset run") {
        restart();
        // Running from here would end in a stop that gdb does not wait for: the run starts
        // at gdb's next 'continue'.
        console(
            fmt::format("Reset: at the reset vector, pc {:#010x}; the run starts at gdb's "
                        "'continue'\n",
                        t.read_register(Reg::PC)));
    } else if (auto text = target_monitor(t, cmd)) {
        console(*text);
    } else if (cmd == "summary") {
        console(ends_in_newline(t.summary_text()));
    } else if (cmd == "time") {
        console(ends_in_newline(t.time_text()));
    } else if (cmd == "help" || cmd.empty()) {
        console(std::string(
                    "monitor reset        reset the chip and the core, halted at the reset vector\n"
                    "monitor reset halt   the same (also 'reset init')\n"
                    "monitor reset run    reset; the run starts at the next 'continue'\n") +
                std::string(target_monitor_help()) +
                "monitor summary      the summary of the run so far\n"
                "monitor time         simulated time and cycle count\n");
    } else {
        console(fmt::format("unknown monitor command '{}' (try 'monitor help')\n", cmd));
    }
    reply("OK");
}

// ---- v packets ----------------------------------------------------------------------------------

Session::Outcome Session::v_packet(std::string_view p) {
    if (p == "vCont?") {
        reply("vCont;c;C;s;S;t");
    } else if (starts_with(p, "vCont;")) {
        return v_cont(p.substr(6));
    } else if (starts_with(p, "vKill")) {
        kill();
        reply("OK");
        return Outcome::Killed;  // answered, then the session ends (as after 'k')
    } else if (starts_with(p, "vRun")) {
        restart();
        reply(state.last_stop);
    } else if (starts_with(p, "vAttach;")) {
        reply(state.alive ? state.last_stop : std::string(kErrNotRunning));
    } else if (starts_with(p, "vFlashErase:")) {
        flash_erase(p.substr(12));
    } else if (starts_with(p, "vFlashWrite:")) {
        flash_write(p.substr(12));
    } else if (p == "vFlashDone") {
        reply(t.flash_done() ? "OK" : kErrRefused);
    } else {
        reply("");  // vMustReplyEmpty and everything not supported
    }
    return Outcome::Continue;
}

// "action[:thread];action[:thread]...": the first action for our thread (or for all).
Session::Outcome Session::v_cont(std::string_view actions) {
    while (!actions.empty()) {
        const auto next = split(actions, ';');
        const std::string_view action = next ? next->first : actions;
        actions = next ? next->second : std::string_view{};
        const auto op_thread = split(action, ':');
        if (op_thread && !thread_ok(op_thread->second)) continue;
        const std::string_view op = op_thread ? op_thread->first : action;
        if (op == "c" || (op.size() == 3 && op[0] == 'C')) return resume_packet(false, {});
        if (op == "s" || (op.size() == 3 && op[0] == 'S')) return resume_packet(true, {});
        if (op == "t") {
            reply(stop_packet(0));  // already halted: stopped with no signal
            return Outcome::Continue;
        }
        return bad();
    }
    return bad();
}

const MemoryRegion* Session::flash_region(std::uint32_t addr, std::uint64_t length) {
    regions = t.memory_map();
    for (const auto& r : regions) {
        if (r.type == MemoryRegion::Type::Flash && addr >= r.start &&
            std::uint64_t{addr} + length <= std::uint64_t{r.start} + r.length) {
            return &r;
        }
    }
    return nullptr;
}

void Session::flash_erase(std::string_view args) {
    const auto range = parse_pair(args, ',');
    if (!range || range->second == 0) {
        reply(kErrMalformed);
        return;
    }
    const auto [addr, length] = *range;
    const MemoryRegion* r = flash_region(addr, length);
    if (r == nullptr) {
        reply(kErrRefused);
        return;
    }
    if (r->block_size != 0 &&
        ((addr - r->start) % r->block_size != 0 || length % r->block_size != 0)) {
        reply(kErrMalformed);  // erases are whole blocks
        return;
    }
    reply(t.flash_erase(addr, length) ? "OK" : kErrRefused);
}

void Session::flash_write(std::string_view args) {
    const auto addr_data = split(args, ':');
    const auto addr = addr_data ? rsp::parse_u32(addr_data->first) : std::nullopt;
    const auto data = addr_data ? rsp::unescape(addr_data->second) : std::nullopt;
    if (!addr || !data) {
        reply(kErrMalformed);
        return;
    }
    if (flash_region(*addr, data->size()) == nullptr) {
        reply(kErrRefused);
        return;
    }
    reply(t.flash_write(*addr, *data) ? "OK" : kErrRefused);
}

}  // namespace gdb
