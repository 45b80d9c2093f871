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
#include <utility>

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
    cpu.set_flash_timing(tree.flash_latency, tree.prefetch);
    check_flash(tree, at);
    if (tree.hclk != segments.back().hz && tree.hclk != 0) {
        segments.push_back({at, time_ns(at), tree.hclk});
        if (limit_ns) {
            limit = std::min(cycle_at(*limit_ns), slice_end);
        }
        if (!opt.drives.empty()) {
            chip.requeue_drives();  // their edges to come, at the cycles of their times now
        }
    }
}

// The part's flash needs 1 wait state above 24 MHz and 2 above 48 MHz: with fewer its reads
// fail on the chip, and the simulation no longer shows what the part would do.
void Simulator::Impl::check_flash(const chip::ClockTree& tree, std::uint64_t at) {
    const unsigned needed = tree.hclk > 48'000'000 ? 2 : tree.hclk > 24'000'000 ? 1 : 0;
    const bool bad = tree.flash_latency < needed;
    if (bad && !flash_too_fast) {
        warnings.push_back(fmt::format(
            "flash: HCLK {} MHz with {} wait state{} from cycle {}: the part needs {} above {} "
            "MHz; "
            "its flash reads would fail, and this run does not show what the chip would do",
            tree.hclk / 1e6, tree.flash_latency, tree.flash_latency == 1 ? "" : "s", at, needed,
            needed == 2 ? 48 : 24));
    }
    flash_too_fast = bad;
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
        cpu.horizon = std::min({next_event, limit, poll_at});
    }
}

// The core comes back at poll_at at the latest (a horizon exit, as at an event: the boundary
// is looked at again and nothing else changes), so a flag set by a signal handler is seen within
// kStopPollCycles cycles without a look at it in the core's own loop.
// The host side (link_host) is served here too, at host_at, the same way.
bool Simulator::Impl::stop_requested(std::uint64_t now) {
    if (stop_flag == nullptr && host == nullptr) {
        return false;
    }
    if (stop_flag != nullptr) {
        if (const int sig = *stop_flag; sig != 0) {
            interrupt_by(sig);
            return true;
        }
        poll_at = now + kStopPollCycles;
    }
    if (host != nullptr) [[unlikely]] {
        if (now >= host_at) {
            serve_host(now);
        }
        poll_at = std::min(poll_at, host_at);
    }
    return false;
}

// The host side at the current cycle, the run about to go on to cycle `to` (the core running
// on: `to` is now): it hands the chip what is due and may wait for the host's clock. Returns
// the cycle the run may go to, now..to.
std::uint64_t Simulator::Impl::serve_host(std::uint64_t to) {
    const std::uint64_t now = cpu.cycles();
    if (now > chip.now()) {
        chip.advance(now);
    }
    const double now_ns = time_ns(now);
    const double until_ns = to > now ? time_ns(to) : now_ns;
    const double reached = host->serve(now, now_ns, until_ns);
    const double due = host->due_ns();
    host_at = std::isfinite(due) ? std::max(cycle_at(due), now + 1) : kNever;
    refresh_events();
    irq_dirty = true;
    return reached >= until_ns ? to : std::clamp(cycle_at(reached), now, to);
}

// Idle time up to cycle c: skipped at once, or as far as the host side lets the run go. True
// when c was reached.
bool Simulator::Impl::idle_to(std::uint64_t c) {
    if (host != nullptr && c > cpu.cycles()) [[unlikely]] {
        const std::uint64_t to = serve_host(c);
        skip_to(to);
        return to >= c;
    }
    skip_to(c);
    return true;
}

void Simulator::link_host(HostLink* h) {
    impl_->host = h;
    impl_->host_at = 0;  // served at the first boundary
    impl_->poll_at = 0;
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
            if (reset_pending) {
                system_reset();
                continue;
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
                switch (wait_at(cpu.pc(), sleep_wfe ? Idle::Wfe : Idle::Wfi)) {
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
            if (stop_requested(now)) [[unlikely]] {
                settle();
                return Stop::Ended;
            }
            cpu.horizon = std::min({next_event, limit, poll_at});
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
                    switch (wait_at(cpu.pc(), Idle::Branch)) {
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
                    if (scb.scr() & kSleepDeep) {
                        finish(EndReason::Error,
                               fmt::format("{} with SCB_SCR.SLEEPDEEP set at {} (0x{:08X}): the "
                                           "part's Stop and Standby modes are not simulated",
                                           cpu.sleep_is_wfe() ? "WFE" : "WFI", where(cpu.pc() - 2),
                                           cpu.pc() - 2),
                               cpu.pc() - 2);
                        break;
                    }
                    sleeping = true;
                    sleep_wfe = cpu.sleep_is_wfe();
                    exc.mark_pending();  // SEVONPEND: what pends from here on
                    break;
                case Cpu::Exit::ExcReturn:
                    exception_return(cpu.exc_return());
                    break;
                case Cpu::Exit::Svc:
                    take_svc();
                    break;
                case Cpu::Exit::Semihost:
                    semihost.call(*this);
                    break;
                case Cpu::Exit::Fault:
                    take_fault(cpu.fault());
                    break;
            }
        }
    } catch (...) {
        finish(EndReason::Error, "stopped by an exception inside the simulation", cpu.pc());
        throw;
    }
}

// ---- Waiting: branch to self, WFI, WFE, sleep-on-exit
// --------------------------------------------

// The core waits at pc for an exception: skip to each event that may raise one until one can be
// taken. A branch to itself waits for one that pre-empts; WFI also wakes (without taking it) on
// one that PRIMASK alone holds off; WFE wakes on one taken, and with SCB_SCR.SEVONPEND on any
// exception becoming pending, enabled or not. Sleep-on-exit wakes as WFI does.
Simulator::Impl::Wait Simulator::Impl::wait_at(std::uint32_t pc, Idle how) {
    for (;;) {
        if (stop_requested(cpu.cycles())) [[unlikely]] {
            return Wait::Ended;
        }
        if (cpu.cycles() >= next_event) {
            chip.advance(cpu.cycles());
            refresh_events();
        }
        if (const auto n = to_take()) {
            if (exit_sleep) {  // chains onto the frame the sleeping return left
                handler_since = cpu.cycles();
                const std::uint32_t r = *exit_sleep;
                exit_sleep.reset();
                take(*n, 0, cpu.cycles(), true, r);
            } else {
                take(*n, pc, cpu.cycles(), false);
            }
            return Wait::Took;
        }
        const bool sev = how == Idle::Wfe && (scb.scr() & kSevOnPend) != 0;
        if ((how == Idle::Wfi && masked_wakeup()) || (sev && newly_pending())) {
            if (exit_sleep) {
                const unsigned n = cpu.ipsr();
                unstack(*exit_sleep, n);
            }
            return Wait::Woke;
        }
        if (cpu.cycles() >= limit) {
            return Wait::Limit;
        }
        const bool can_wake =
            could_preempt(how == Idle::Wfi) || (sev && chip.next_irq_event() != kNever);
        if (!can_wake) {
            if (cpu.ipsr() != 0 && !exit_sleep) {
                finish(EndReason::HandlerSpin,
                       fmt::format("stopped in {} at 0x{:08X}, after {} cycles", handler_name(pc),
                                   pc, cpu.cycles()),
                       pc);
                return Wait::Ended;
            }
            if (idle_to(limit)) {  // thread mode, nothing can ever interrupt: time just passes
                return Wait::Limit;
            }
            continue;
        }
        const std::uint64_t t = chip.next_irq_event();
        // never stand still, whatever the horizon
        const std::uint64_t to = t >= limit ? limit : std::max(t, cpu.cycles() + 1);
        if (idle_to(to) && t >= limit) {
            return Wait::Limit;
        }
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

// ---- System reset ------------------------------------------------------------------------------

// SCB_AIRCR.SYSRESETREQ, after the instruction that wrote it: the chip and the core reset, RAM
// as it was, and the core starts again from the reset vector (SP from word 0, PC from word 1
// of the table at 0). Time goes on.
void Simulator::Impl::system_reset() {
    reset_pending = false;
    const std::uint64_t now = cpu.cycles();
    if (cpu.ipsr() != 0) {
        handler_cycles += now - handler_since;
    }
    chip.advance(std::max(now, chip.now()));
    chip.system_reset();  // the exception controller's state with the NVIC's and the SCB's
    sleeping = false;
    exit_sleep.reset();
    const std::uint32_t pc = reset_core();
    changes = {};
    configure_core();
    check_clocks(now);
    seen_lines = 0;
    irq_dirty = true;
    refresh_events();
    if (exc_count[kReset]++ == 0) {
        exc_first[kReset] = now;
    }
    event(ExceptionEvent::Entry, kReset, now, now, false, pc & ~1U);
    check_reset_vector(pc);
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
    return addr - kPeriphBase < kPeriphSize || addr - kPpbBase < kPpbSize ||
           addr - kSysMemBase < kSysMemSize;
}

}  // namespace

bool Simulator::Impl::read(std::uint32_t addr, unsigned size, std::uint64_t cycle,
                           std::uint32_t& value) {
    if (!chip_space(addr)) {
        return false;
    }
    chip.advance(std::max(cycle, chip.now()));
    value = chip.read(addr, size);
    access_done(cycle, false);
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
    access_done(cycle, true);
    return true;
}

// After an access: what the chip said changed while it served it (events.h). The core looks at
// the interrupts again only if the access may have changed them (a write to the core's own
// registers, or a change of the pending and enabled lines); when one may now be taken, the core
// stops at the boundary right after this instruction. The event horizon moves only on a write
// or past it. The clock tree and the driven pins are checked when RCC, FLASH_ACR or a port said
// they changed.
void Simulator::Impl::access_done(std::uint64_t at, bool write) {
    ++accesses;
    const bool core_changed = std::exchange(changes.core, false);
    if (core_changed) {
        configure_core();
        if (scb.take_reset_request()) {
            reset_pending = true;
            cpu.horizon = 0;
        }
    }
    const std::uint64_t lines = exc.irq_pending() & exc.irq_enabled();
    if (lines != seen_lines || core_changed) {
        seen_lines = lines;
        if (to_take()) {
            cpu.horizon = 0;
        }
        irq_dirty = true;
    }
    if (write || at >= next_event) {
        refresh_events();
    }
    if (std::exchange(changes.clocks, false)) {
        check_clocks(at);
    }
    if (std::exchange(changes.pads, false) && !opt.drives.empty()) {
        check_driven(at);
    }
    update_horizon();
}

// A pin driven from outside must stay an input: the first time the firmware sets one as an
// output, the run ends.
void Simulator::Impl::check_driven(std::uint64_t at) {
    const std::vector<chip::Pin> outs = chip.output_pins();
    for (std::size_t i = outputs_seen; i < outs.size(); ++i) {
        for (const PinDrive& d : opt.drives) {
            if (d.pin == outs[i]) {
                const std::uint32_t pc = cpu.insn_pc();
                finish(EndReason::BadInput,
                       fmt::format("{} is driven from outside, and the firmware sets it as an "
                                   "output in {} at cycle {}",
                                   d.pin.name(), where(pc), at),
                       pc, at);
            }
        }
    }
    outputs_seen = outs.size();
}

// A bit-band alias access to a peripheral bit: the register that holds the byte, read, and for a
// write written back with the bit changed, both at the instruction's cycle.
bool Simulator::Impl::bit_band(std::uint32_t addr, unsigned bit, bool write, std::uint32_t& value,
                               std::uint64_t cycle) {
    const auto span = chip.register_at(addr);
    const std::uint32_t reg = span ? span->addr : addr & ~3U;
    const unsigned width = span ? span->width : 4;
    const unsigned pos = 8 * (addr - reg) + bit;
    std::uint32_t v = 0;
    if (!read(reg, width, cycle, v)) {
        return false;
    }
    if (!write) {
        value = (v >> pos) & 1U;
        return true;
    }
    const std::uint32_t nv = (value & 1) ? v | (1U << pos) : v & ~(1U << pos);
    return this->write(reg, width, nv, cycle);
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
