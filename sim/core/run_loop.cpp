// The run loop: the core runs until the next event that may raise an interrupt line, the run's
// limit or something the exception model handles; at each such instruction boundary the chip is
// brought up to the core's cycle and a pending interrupt that may pre-empt is taken. A core that
// waits (a branch to itself, WFI) skips to the next event instead of stepping. Breakpoints stop
// before their instruction. Peripheral accesses reach the chip model here, at the cycle of their
// instruction.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "sim_impl.h"

namespace sim {

namespace {

bool same_tree(const chip::ClockTree& a, const chip::ClockTree& b) {
    return a.sysclk == b.sysclk && a.hclk == b.hclk && a.pclk1 == b.pclk1 && a.pclk2 == b.pclk2 &&
           a.timclk_apb1 == b.timclk_apb1 && a.timclk_apb2 == b.timclk_apb2 &&
           std::string_view(a.sysclk_source) == b.sysclk_source &&
           a.flash_latency == b.flash_latency && a.prefetch == b.prefetch;
}

}  // namespace

// ---- Time ------------------------------------------------------------------------------------

double Simulator::Impl::time_ns(std::uint64_t c) const {
    auto it = std::upper_bound(segments.begin(), segments.end(), c,
                               [](std::uint64_t v, const Segment& s) { return v < s.cycle; });
    const Segment& s = *(it - 1);
    return s.ns + static_cast<double>(c - s.cycle) * 1e9 / s.hz;
}

std::uint64_t Simulator::Impl::cycle_at(double ns) const {
    auto it = std::upper_bound(segments.begin(), segments.end(), ns,
                               [](double v, const Segment& s) { return v < s.ns; });
    const Segment& s = *(it - 1);
    const double c = std::ceil((ns - s.ns) * s.hz / 1e9 - 1e-6);
    return s.cycle + static_cast<std::uint64_t>(std::max(0.0, c));
}

void Simulator::Impl::check_clocks(std::uint64_t at) {
    const auto tree = chip.clocks();
    if (same_tree(tree, clocks.back().tree)) {
        return;
    }
    clocks.push_back({at, time_ns(at), tree});
    if (tree.hclk != segments.back().hz && tree.hclk != 0) {
        segments.push_back({at, time_ns(at), tree.hclk});
        if (limit_ns) {
            limit = std::min(cycle_at(*limit_ns), slice_end);
        }
    }
}

// Only events that can raise an interrupt line need the core's attention; PWM edges and the like
// are done by the next advance(), in one go.
void Simulator::Impl::refresh_events() {
    next_event = chip.next_irq_event();
    cpu.event = next_event;
}

// The core runs to the next event or the limit; a pending change of the interrupts (horizon 0)
// stays until the next boundary has seen it.
void Simulator::Impl::update_horizon() {
    if (cpu.horizon != 0) {
        cpu.horizon = std::min(next_event, limit);
    }
}

void Simulator::Impl::settle() {
    if (cpu.cycles() > chip.now()) {
        chip.advance(cpu.cycles());
    }
    refresh_events();
}

Stop Simulator::Impl::run_until(std::uint64_t c) {
    limit = c;
    limit_ns.reset();
    return run();
}

// ---- The loop --------------------------------------------------------------------------------

Stop Simulator::Impl::run() {
    stopped_at = false;
    if (end.reason != EndReason::Running) {
        return Stop::Ended;
    }
    if (cpu.cycles() >= limit) {
        settle();
        return Stop::Reached;
    }
    try {
        for (;;) {
            if (end.reason != EndReason::Running) {
                settle();
                return Stop::Ended;
            }
            if (cpu.halt_request) [[unlikely]] {  // a watchpoint hit, or a fault a debugger sees
                settle();
                return Stop::Reached;
            }
            // The instruction boundary: events due, then a pending interrupt, then the limit.
            const std::uint64_t now = cpu.cycles();
            if (now >= next_event) {
                chip.advance(now);
                refresh_events();
                irq_dirty = true;
            }
            if (irq_dirty) {
                if (const auto n = to_take()) {
                    take(*n, cpu.pc(), now, false);
                    continue;
                }
            }
            if (now >= limit) {
                settle();
                return Stop::Reached;
            }
            if (sleeping) {
                switch (wait_at(cpu.pc(), true)) {
                    case Wait::Took:
                    case Wait::Woke:
                        sleeping = false;
                        continue;
                    case Wait::Limit:
                        settle();
                        return Stop::Reached;
                    case Wait::Ended:
                        settle();
                        return Stop::Ended;
                }
            }
            cpu.horizon = std::min(next_event, limit);
            cpu.event = next_event;
            const Cpu::Exit exit = cpu.run();
            if (rewind) {
                cpu.set_pc(rewind->pc);
                cpu.set_cycles(rewind->cycle);
                cpu.set_instructions(rewind->insns);
                rewind.reset();
            }
            switch (exit) {
                case Cpu::Exit::Horizon:
                case Cpu::Exit::Step:
                    irq_dirty = true;  // an event, a mask write or an access that pends one
                    break;
                case Cpu::Exit::Breakpoint:
                    if (hit(cpu.pc())) {
                        settle();
                        return Stop::Reached;
                    }
                    break;
                case Cpu::Exit::Idle:
                    switch (wait_at(cpu.pc(), false)) {
                        case Wait::Took:
                        case Wait::Woke:
                            break;
                        case Wait::Limit:
                            settle();
                            return Stop::Reached;
                        case Wait::Ended:
                            settle();
                            return Stop::Ended;
                    }
                    break;
                case Cpu::Exit::Sleep:
                    sleeping = true;
                    break;
                case Cpu::Exit::ExcReturn:
                    exception_return(cpu.exc_return());
                    break;
                case Cpu::Exit::Svc:
                    take_svc();
                    break;
                case Cpu::Exit::Fault:
                    take_fault(cpu.fault().number, cpu.fault().pc, cpu.fault().what);
                    break;
            }
        }
    } catch (...) {
        finish(EndReason::Error, "stopped by an exception inside the simulation", cpu.pc());
        throw;
    }
}

// ---- Waiting: branch to self, WFI --------------------------------------------------------------

// The core waits at pc (a branch to itself, or after WFI) for an interrupt: skip to each
// peripheral event until one can be taken.
Simulator::Impl::Wait Simulator::Impl::wait_at(std::uint32_t pc, bool wfi) {
    for (;;) {
        if (cpu.cycles() >= next_event) {
            chip.advance(cpu.cycles());
            refresh_events();
        }
        if (const auto n = to_take()) {
            take(*n, pc, cpu.cycles(), false);
            return Wait::Took;
        }
        if (wfi && masked_wakeup()) {
            return Wait::Woke;  // PRIMASK holds it off, but WFI wakes
        }
        if (cpu.cycles() >= limit) {
            return Wait::Limit;
        }
        if (!could_preempt()) {
            if (cpu.ipsr() != 0) {
                finish(EndReason::HandlerSpin,
                       fmt::format("stopped in {} at 0x{:08X}, after {} cycles", handler_name(pc),
                                   pc, cpu.cycles()),
                       pc);
                return Wait::Ended;
            }
            skip_to(limit);  // thread mode, nothing can ever interrupt: time just passes
            return Wait::Limit;
        }
        const std::uint64_t t = chip.next_irq_event();
        if (t >= limit) {
            skip_to(limit);
            return Wait::Limit;
        }
        skip_to(std::max(t, cpu.cycles() + 1));  // never stand still, whatever the horizon
    }
}

void Simulator::Impl::skip_to(std::uint64_t c) {
    if (c > cpu.cycles()) {
        idle_cycles += c - cpu.cycles();
        cpu.set_cycles(c);
    }
    chip.advance(cpu.cycles());
    refresh_events();
}

// ---- Breakpoints -------------------------------------------------------------------------------

// The instruction at addr is about to run: its callbacks, then a stop when run_until_pc asked
// for one. Either way the instruction passes its breakpoint when the core goes on.
bool Simulator::Impl::hit(std::uint32_t addr) {
    cpu.pass_breakpoint();
    auto it = watches.find(addr);
    if (it == watches.end()) {
        return false;
    }
    Watch& w = it->second;
    if (w.internal && addr == main_addr) {
        stack_tracking = true;
    }
    const std::uint64_t c = cpu.cycles();
    for (auto& [id, fn] : w.fns) {
        fn(addr, c);
    }
    if (w.stop || w.debugger) {
        stopped_at = true;
        return true;
    }
    return false;
}

Simulator::Impl::Watch& Simulator::Impl::watch(std::uint32_t addr) {
    auto [it, fresh] = watches.try_emplace(addr);
    if (fresh) {
        cpu.set_breakpoint(addr, true);
    }
    return it->second;
}

void Simulator::Impl::unwatch_if_unused(std::uint32_t addr) {
    auto it = watches.find(addr);
    if (it != watches.end() && it->second.fns.empty() && !it->second.stop && !it->second.internal &&
        !it->second.debugger) {
        cpu.set_breakpoint(addr, false);
        watches.erase(it);
    }
}

// ---- The bus to the chip -----------------------------------------------------------------------

namespace {

bool chip_space(std::uint32_t addr) {
    return addr - kPeriphBase < kPeriphSize || addr - kPpbBase < kPpbSize;
}

}  // namespace

bool Simulator::Impl::read(std::uint32_t addr, unsigned size, std::uint64_t cycle,
                           std::uint32_t& value) {
    if (!chip_space(addr)) {
        return false;
    }
    chip.advance(std::max(cycle, chip.now()));
    value = chip.read(addr, size);
    after_access(addr, cycle, false);
    if (chip.stalled() && end.reason == EndReason::Running) {
        const std::uint32_t pc = cpu.insn_pc();
        finish(EndReason::Stall,
               fmt::format("stalled in {} at 0x{:08X}, after {} cycles: {}", where(pc), pc, cycle,
                           chip.stalled()->what()),
               pc, cycle);
        rewind = Rewind{pc, cycle, cpu.instructions()};
        cpu.horizon = 0;
    }
    return true;
}

bool Simulator::Impl::write(std::uint32_t addr, unsigned size, std::uint32_t value,
                            std::uint64_t cycle) {
    if (!chip_space(addr)) {
        return false;
    }
    chip.advance(std::max(cycle, chip.now()));
    chip.write(addr, size, value);
    after_access(addr, cycle, true);
    return true;
}

// After an access: the core looks at the interrupts again only if the access may have changed
// them (a write to the core's own registers, or a change of the pending and enabled lines);
// when one may now be taken, the core stops at the boundary right after this instruction. The
// event horizon moves only on a write or past it.
void Simulator::Impl::after_access(std::uint32_t addr, std::uint64_t at, bool write) {
    ++accesses;
    const std::uint64_t lines = chip.irq_pending() & chip.irq_enabled();
    if (lines != seen_lines || (write && addr >= kPpbBase)) {
        seen_lines = lines;
        if (to_take()) {
            cpu.horizon = 0;
        }
        irq_dirty = true;
    }
    if (write || at >= next_event) {
        refresh_events();
    }
    if ((addr & 0xFFFFF000) == kRccBase || (addr & 0xFFFFF000) == kFlashIfBase) {
        check_clocks(at);
    }
    update_horizon();
}

// A load or store multiple is under way at `cycle`, where an event falls: the chip is brought
// there, and an interrupt that may now pre-empt interrupts the instruction.
bool Simulator::Impl::interrupt_at(std::uint64_t cycle) {
    if (cycle > chip.now()) {
        chip.advance(cycle);
    }
    refresh_events();
    update_horizon();
    return to_take().has_value();
}

}  // namespace sim
