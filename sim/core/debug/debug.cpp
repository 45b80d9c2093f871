// What a debugger needs of the simulator: memory and peripheral registers read without side
// effects and written as the firmware writes them, flash programmed from outside, stop
// breakpoints, watchpoints, single steps and bounded runs that say why they stopped, and a reset
// that keeps the image.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim_impl.h"

namespace sim {

namespace {

bool in_flash(std::uint32_t addr) {
    return addr - kFlashBase < kFlashSize;
}
bool in_ram(std::uint32_t addr) {
    return addr - kRamBase < kRamSize;
}
bool in_chip(std::uint32_t addr) {
    return addr - kPeriphBase < kPeriphSize || addr - kPpbBase < kPpbSize;
}

// Bytes of [addr, addr + n) that lie in the same memory (flash or RAM) as addr.
std::size_t run_in_memory(std::uint32_t addr, std::size_t n) {
    const std::uint32_t end = in_flash(addr) ? kFlashBase + kFlashSize : kRamBase + kRamSize;
    return std::min<std::size_t>(n, end - addr);
}

Cpu::Watchpoint cpu_watch(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
    return {addr, length, kind != WatchKind::Write, kind != WatchKind::Read};
}

// For the time of one debug call: faults halt the run, and nothing of a former halt is left.
class DebugCall {
public:
    explicit DebugCall(Simulator::Impl& impl)
        : at_watch_stop(impl.watch_stop_pc == impl.cpu.pc()), I(impl) {
        I.debugging = true;
        I.debug_fault = 0;
        I.watch_stop_pc = 1;
        I.cpu.halt_request = false;
        I.cpu.clear_watch_hit();
    }
    ~DebugCall() {
        I.debugging = false;
        I.cpu.halt_request = false;
        I.cpu.pass_watch = false;
        I.slice_end = kNever;
        I.limit_ns.reset();
    }
    DebugCall(const DebugCall&) = delete;
    DebugCall& operator=(const DebugCall&) = delete;

    // Runs from cycles() to `cycles` at most, never past the time limit_ns.
    void run(std::uint64_t cycles, double limit_ns) {
        I.limit_ns = limit_ns;
        I.slice_end = cycles;
        I.limit = std::min(I.cycle_at(limit_ns), cycles);
        I.run();
    }

    // A core that sleeps (after WFI) waits for the interrupt that wakes it, or the time limit.
    void wake(double limit_ns) {
        I.limit_ns = limit_ns;
        I.limit = I.cycle_at(limit_ns);
        const auto w = I.wait_at(
            I.cpu.pc(), I.sleep_wfe ? Simulator::Impl::Idle::Wfe : Simulator::Impl::Idle::Wfi);
        if (w == Simulator::Impl::Wait::Took || w == Simulator::Impl::Wait::Woke) {
            I.sleeping = false;
        }
        I.settle();
    }

    // The instruction at pc runs next even with a breakpoint there; the callbacks of the address
    // are called first, unless the stop there called them already.
    void pass_here() {
        const std::uint32_t pc = I.cpu.pc();
        if (!I.cpu.passes_breakpoint() && I.watches.count(pc) != 0) {
            I.hit(pc);
        }
        I.cpu.pass_breakpoint();
    }

    // Why the run stopped, if it did.
    std::optional<DebugStop> outcome(double limit_ns) {
        DebugStop s;
        if (I.end.reason != EndReason::Running) {
            s.kind = DebugStop::Kind::Ended;
            s.message = I.end.message;
        } else if (I.debug_fault != 0) {
            s.kind = DebugStop::Kind::Fault;
            s.exception = I.debug_fault;
            s.message =
                I.faults.empty() ? std::string(I.exception_name(I.debug_fault)) : I.faults.back();
        } else if (const auto& hit = I.cpu.watch_hit()) {
            s.kind = DebugStop::Kind::Watchpoint;
            s.addr = hit->addr;
            s.size = hit->size;
            s.write = hit->write;
            const Cpu::Watchpoint& w = I.cpu.watchpoints().at(hit->index);
            s.watch = !w.read ? WatchKind::Write : !w.write ? WatchKind::Read : WatchKind::Access;
            I.watch_stop_pc = I.cpu.pc();
        } else if (I.stopped_at) {
            s.kind = DebugStop::Kind::Breakpoint;
        } else if (I.cpu.cycles() >= I.cycle_at(limit_ns)) {
            s.kind = DebugStop::Kind::TimeLimit;
            s.message = time_limit_message();
        } else {
            return std::nullopt;
        }
        return s;
    }

    std::string time_limit_message() const {
        const std::uint64_t c = I.cpu.cycles();
        return fmt::format("time limit: ran {:.3f} ms ({} cycles), core in {}", I.time_ns(c) / 1e6,
                           c, I.where(I.cpu.pc()));
    }

    // pc is where a watchpoint stopped the last call, before the instruction's access.
    const bool at_watch_stop;

private:
    Simulator::Impl& I;
};

}  // namespace

// ---- Memory ------------------------------------------------------------------------------------

bool Simulator::peek(std::uint32_t addr, std::span<std::uint8_t> out) {
    auto& I = *impl_;
    if (I.chip.now() < I.cpu.cycles()) {
        I.chip.advance(I.cpu.cycles());  // the registers as they are at the core's cycle
    }
    std::size_t i = 0;
    while (i < out.size()) {
        const auto a = static_cast<std::uint32_t>(addr + i);
        if (in_flash(a) || in_ram(a)) {
            const std::size_t n = run_in_memory(a, out.size() - i);
            I.cpu.peek(a, out.data() + i, n);
            i += n;
            continue;
        }
        const auto span = in_chip(a) ? I.chip.reg_span(a) : std::nullopt;
        if (!span) {
            return false;
        }
        if (span->width == 0) {
            out[i++] = 0;
            continue;
        }
        const std::uint32_t v = I.chip.peek(span->addr);
        for (; i < out.size() && addr + i < std::uint64_t{span->addr} + span->width; ++i) {
            out[i] = static_cast<std::uint8_t>(v >> (8 * (addr + i - span->addr)));
        }
    }
    return true;
}

bool Simulator::poke(std::uint32_t addr, std::span<const std::uint8_t> data) {
    auto& I = *impl_;
    std::size_t i = 0;
    while (i < data.size()) {
        const auto a = static_cast<std::uint32_t>(addr + i);
        if (in_ram(a)) {
            const std::size_t n = run_in_memory(a, data.size() - i);
            I.cpu.poke(a, data.data() + i, n);
            i += n;
            continue;
        }
        const auto span = in_chip(a) ? I.chip.reg_span(a) : std::nullopt;
        if (!span) {
            return false;  // flash, or nothing there
        }
        if (span->width == 0) {
            ++i;  // reserved: the write is ignored, as the chip ignores it
            continue;
        }
        // The register at its own width: the bytes written, the others as they are.
        std::uint32_t v = I.chip.peek(span->addr);
        for (; i < data.size() && addr + i < std::uint64_t{span->addr} + span->width; ++i) {
            const unsigned shift = 8 * static_cast<unsigned>(addr + i - span->addr);
            v = (v & ~(0xFFU << shift)) | (std::uint32_t{data[i]} << shift);
        }
        const std::uint64_t now = I.cpu.cycles();
        I.chip.advance(std::max(now, I.chip.now()));
        I.chip.write(span->addr, span->width, v);
        I.access_done(now, true);
    }
    return true;
}

bool Simulator::erase_flash(std::uint32_t addr, std::uint32_t length) {
    if (!in_flash(addr) || length > kFlashBase + kFlashSize - addr) {
        return false;
    }
    const std::vector<std::uint8_t> blank(length, 0xFF);
    return impl_->cpu.write_flash(addr, blank.data(), blank.size());
}

bool Simulator::program_flash(std::uint32_t addr, std::span<const std::uint8_t> data) {
    return impl_->cpu.write_flash(addr, data.data(), data.size());
}

// ---- Breakpoints and watchpoints -----------------------------------------------------------

bool Simulator::set_stop_breakpoint(std::uint32_t addr, bool on) {
    auto& I = *impl_;
    addr &= ~1U;
    if (!in_flash(addr) && !in_ram(addr)) {
        return false;
    }
    if (on) {
        I.watch(addr).debugger = true;
    } else if (auto it = I.watches.find(addr); it != I.watches.end()) {
        it->second.debugger = false;
        I.unwatch_if_unused(addr);
    }
    return true;
}

void Simulator::add_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
    auto w = impl_->cpu.watchpoints();
    w.push_back(cpu_watch(addr, length, kind));
    impl_->cpu.set_watchpoints(std::move(w));
}

void Simulator::remove_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind) {
    auto w = impl_->cpu.watchpoints();
    const Cpu::Watchpoint gone = cpu_watch(addr, length, kind);
    const auto it = std::find_if(w.begin(), w.end(), [&](const Cpu::Watchpoint& x) {
        return x.addr == gone.addr && x.length == gone.length && x.read == gone.read &&
               x.write == gone.write;
    });
    if (it != w.end()) {
        w.erase(it);
        impl_->cpu.set_watchpoints(std::move(w));
    }
}

// ---- Running -------------------------------------------------------------------------------

DebugStop Simulator::debug_step(double limit_ns) {
    auto& I = *impl_;
    DebugCall call(I);
    if (auto s = call.outcome(limit_ns); s && s->kind != DebugStop::Kind::Breakpoint) {
        return *s;  // over already, or out of time
    }
    const std::uint32_t pc = I.cpu.pc();
    const std::uint64_t insns = I.cpu.instructions();
    call.pass_here();
    I.cpu.pass_watch = call.at_watch_stop;  // the access stopped before is made now
    I.stopped_at = false;
    if (I.sleeping) {
        call.wake(limit_ns);
    } else {
        call.run(I.cpu.cycles() + 1, limit_ns);  // one cycle: one instruction starts
    }
    auto s = call.outcome(limit_ns);
    if (!s || s->kind == DebugStop::Kind::Breakpoint ||
        (s->kind == DebugStop::Kind::TimeLimit &&
         (I.cpu.pc() != pc || I.cpu.instructions() != insns))) {
        return DebugStop{};  // the step was made
    }
    return *s;
}

std::optional<DebugStop> Simulator::debug_run(std::uint64_t max_cycles, bool resumed,
                                              double limit_ns) {
    auto& I = *impl_;
    if (resumed && I.watch_stop_pc == I.cpu.pc()) {
        // The instruction a watchpoint stopped before goes first, past the watchpoint.
        DebugStop s = debug_step(limit_ns);
        if (s.kind != DebugStop::Kind::Step) {
            return s;
        }
        resumed = false;
    }
    DebugCall call(I);
    if (auto s = call.outcome(limit_ns); s && s->kind != DebugStop::Kind::Breakpoint) {
        return s;
    }
    // Resumed, the instruction at pc runs even with a breakpoint there. A later slice goes on from
    // a boundary where a breakpoint stops it, or where the last slice met one and passed it.
    if (resumed) {
        call.pass_here();
    }
    call.run(I.cpu.cycles() + std::max<std::uint64_t>(max_cycles, 1), limit_ns);
    return call.outcome(limit_ns);
}

// ---- Reset ---------------------------------------------------------------------------------

void Simulator::reset() {
    auto& I = *impl_;
    I.end = End{};
    I.sleeping = false;
    I.stopped_at = false;
    I.rewind.reset();
    I.exc_count.fill(0);
    I.exc_first.fill(0);
    I.handler_cycles = 0;
    I.handler_since = 0;
    I.faults.clear();
    I.idle_cycles = 0;
    I.deepest.reset();
    I.stack_tracking = I.main_addr == 1;  // no main: tracked from the start
    I.accesses = 0;
    I.seen_lines = 0;
    I.irq_dirty = true;
    I.limit = 0;
    I.limit_ns.reset();
    I.debug_fault = 0;
    I.watch_stop_pc = 1;
    I.cpu.halt_request = false;
    I.cpu.clear_watch_hit();
    I.cpu.set_cycles(0);
    I.cpu.set_instructions(0);
    I.faults_dropped = 0;
    I.reset();  // SP and PC from the vector table as the flash holds it now
}

}  // namespace sim
