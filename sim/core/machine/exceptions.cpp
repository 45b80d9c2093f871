// The ARMv7-M exception model on the core's side: it asks the exception controller (which
// arbitrates the pending exceptions by priority, grouped by SCB_AIRCR.PRIGROUP, at the execution
// priority its active exceptions and the core's PRIMASK, BASEPRI and FAULTMASK give) for the one
// to take, and does the entry (the 8-word frame on the active stack, EXC_RETURN in LR, the
// handler from the table at SCB_VTOR), the return (unstacking, a tail-chain to the next one, or
// sleep-on-exit) and the synchronous faults with their status in SCB_CFSR, SCB_HFSR, SCB_MMFAR
// and SCB_BFAR and their escalation to HardFault.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "cycle_model.h"
#include "fault_status.h"
#include "sim_impl.h"

namespace sim {

// ---- Arbitration: the exception controller's -----------------------------------------------

// None, or held off: a mask write or a return asks again.
std::optional<unsigned> Simulator::Impl::to_take() {
    irq_dirty = false;
    const unsigned n = exc.candidate(core_state());
    return n != 0 ? std::optional<unsigned>(n) : std::nullopt;
}

// WFI wakes on an exception that would pre-empt were PRIMASK clear.
bool Simulator::Impl::masked_wakeup() const {
    const unsigned n = exc.first_pending();
    const chip::CoreState core = core_state();
    return n != 0 &&
           exc.group_priority(n) < std::min(exc.active_priority(), exc.mask_priority(core));
}

// Could an exception that is not pending yet ever pre-empt what runs now: an enabled interrupt,
// or SysTick while it counts with TICKINT?
bool Simulator::Impl::could_preempt(bool ignore_primask) const {
    const chip::CoreState core = core_state();
    const int exec = ignore_primask ? std::min(exc.active_priority(), exc.mask_priority(core))
                                    : exc.execution_priority(core);
    if (systick.will_request() && exc.group_priority(kSysTick) < exec) {
        return true;
    }
    return exc.enabled_irq_priority() < exec;
}

// SEVONPEND: an exception became pending since WFE slept (while the core sleeps, pending bits
// only rise).
bool Simulator::Impl::newly_pending() const {
    return exc.pended_since_mark();
}

// ---- Entry and return ----------------------------------------------------------------------

void Simulator::Impl::event(ExceptionEvent::Kind k, unsigned n, std::uint64_t cyc,
                            std::uint64_t taken, bool tail, std::uint32_t addr) {
    if (debugging && k == ExceptionEvent::Entry && n >= kHardFault && n <= kUsageFault) {
        debug_fault = n;  // a debugger halts at the fault handler's first instruction
        cpu.halt_request = true;
    }
    if (on_exc) {
        on_exc({k, n, exception_name(n), cyc, taken, tail, addr});
    }
}

// The vector table lies at SCB_VTOR: 0 after reset, where flash is aliased at boot.
std::uint32_t Simulator::Impl::vector_table() const {
    return scb.vtor();
}

// The handler of exception n from the table. A table that is not in memory is a bus error on
// the vector read: HardFault with HFSR.VECTTBL, or lockup when that was HardFault's own vector.
std::optional<std::uint32_t> Simulator::Impl::handler_of(unsigned n) {
    std::uint32_t v = 0;
    const std::uint32_t at = vector_table() + 4 * n;
    if (!cpu.peek(at, &v, 4)) {
        return std::nullopt;
    }
    if (v == 1) {
        finish(EndReason::Error,
               fmt::format("vector {} ({}) holds 0x{:08X}, not a Thumb handler address", n,
                           exception_name(n), v),
               cpu.pc());
        return std::nullopt;
    }
    return v;  // bit 0 clear: the entry clears EPSR.T and the handler's first instruction faults
}

// Late arrival (Cortex-M3 TRM, exception entry; ARMv7-M ARM B1.5.12): the stacking of an
// asynchronous exception (NMI, PendSV, SysTick, an interrupt) taken at cycle `at` goes on while
// the vector is fetched, and an exception of a higher group priority pended before the
// original's handler starts (an event at at + 1 .. at + kEntry - 1) takes the vector fetch: its
// handler runs first, at the end of the same 12-cycle entry and on the same frame, and the one it
// displaced stays pending (never active), tail-chained after it by the usual rules. The chip is
// brought to each such event; an event at at + kEntry meets the handler's first instruction and
// pre-empts it as any other. A synchronous exception (a fault, SVC) is entered as taken.
unsigned Simulator::Impl::late_arrival(unsigned n, std::uint64_t at) {
    if (n != kNmi && n < kPendSv) {
        return n;
    }
    while (next_event > at && next_event < at + cycle_model::kEntry) {
        chip.advance(next_event);
        refresh_events();
        const unsigned m = exc.candidate(core_state());
        if (m != 0 && exc.group_priority(m) < exc.group_priority(n)) {
            n = m;
        }
    }
    return n;
}

// Takes exception n at cycle `at`, returning to ret. Stacks the frame unless tail-chaining.
void Simulator::Impl::take(unsigned n, std::uint32_t ret, std::uint64_t at, bool tail,
                           std::uint32_t exc_return) {
    if (!tail) {
        n = late_arrival(n, at);
    }
    auto handler = handler_of(n);
    if (!handler) {
        if (end.reason != EndReason::Running) {
            return;
        }
        const std::uint32_t at_addr = vector_table() + 4 * n;
        scb.record_fault(0, fault::VECTTBL, std::nullopt, std::nullopt);
        if (n == kHardFault || n == kNmi || exec_priority() <= -1) {
            finish(EndReason::Lockup,
                   fmt::format("lockup: the vector of {} at 0x{:08X} lies outside memory "
                               "(VECTTBL), after {} cycles",
                               exception_name(n), at_addr, at),
                   ret);
            return;
        }
        faults.push_back(
            fmt::format("bus error reading the vector of {} at 0x{:08X} (VECTTBL), "
                        "cycle {}, escalated to HardFault",
                        exception_name(n), at_addr, at));
        n = kHardFault;
        handler = handler_of(n);
        if (!handler) {
            finish(EndReason::Lockup,
                   fmt::format("lockup: the vector of HardFault at 0x{:08X} lies outside memory "
                               "(VECTTBL), after {} cycles",
                               vector_table() + 4 * n, at),
                   ret);
            return;
        }
    }
    const unsigned from = cpu.ipsr();
    if (!tail) {
        // The frame goes on the stack in use: the main one, or the process one in thread mode
        // with CONTROL.SPSEL set. With CCR.STKALIGN it is aligned to 8 bytes, the realignment
        // noted in bit 9 of the stacked xPSR; without it (the reset value on this revision) it
        // is only word-aligned.
        const std::uint32_t sp = cpu.reg(13);
        const bool realign = (scb.ccr() & kStkAlign) != 0 && (sp & 4) != 0;
        const std::uint32_t frame = (sp - 32) & (realign ? ~7U : ~3U);
        if (frame - kRamBase > kRamSize - 32) {
            finish(EndReason::Lockup,
                   fmt::format("stack overflow: the {} frame at 0x{:08X} lies outside RAM, "
                               "after {} cycles",
                               exception_name(n), frame, at),
                   ret);
            return;
        }
        const std::uint32_t f[8] = {
            cpu.reg(0),  cpu.reg(1),
            cpu.reg(2),  cpu.reg(3),
            cpu.reg(12), cpu.reg(14),
            ret,         (cpu.xpsr() & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U)};
        cpu.poke(frame, f, sizeof f);
        if (stack_tracking && (!deepest || frame < *deepest)) {
            deepest = frame;
        }
        exc_return = from != 0 ? kExcReturnHandler
                               : (cpu.on_psp() ? kExcReturnThreadPsp : kExcReturnThreadMsp);
        cpu.set_reg(13, frame);
        if (from == 0) {
            handler_since = at;
        }
    }
    cpu.set_ipsr(n);  // handler mode: the main stack, privileged
    exc.acknowledge(n);
    exc.show(core_state());  // IPSR n, for SCB_ICSR's VECTACTIVE
    irq_dirty = true;
    sleeping = false;
    // Entry, or a tail-chain, then the fetch of the handler's first instruction.
    cpu.set_cycles(at + (tail ? cycle_model::kTailChain : cycle_model::kEntry) +
                   cpu.fetch_wait(*handler));
    cpu.set_reg(14, exc_return);
    cpu.set_xpsr((cpu.xpsr() & kXpsrFlags) | kXpsrT);  // IT/ICI cleared
    const std::uint32_t entry = *handler & ~1U;
    note_handler(n, entry);
    cpu.set_pc(entry);
    cpu.clear_exclusive();
    cpu.event_register = true;
    cpu.cancel_pass();
    if (exc_count[n]++ == 0) {
        exc_first[n] = cpu.cycles();
    }
    event(ExceptionEvent::Entry, n, cpu.cycles(), at, tail, entry);
    if ((*handler & 1U) == 0) {
        // The firmware's fault, as on the part: INVSTATE at the handler's first instruction
        // (the frame keeps T clear).
        cpu.set_xpsr(cpu.xpsr() & ~kXpsrT);
        take_fault({kUsageFault, entry,
                    fmt::format("vector {} ({}) holds 0x{:08X}: bit 0 clear, not a Thumb "
                                "address (INVSTATE)",
                                n, exception_name(n), *handler),
                    fault::INVSTATE, std::nullopt});
    }
}

// The running handler branched to EXC_RETURN (BX, POP/LDM or LDR into PC): ExceptionReturn()
// of the ARMv7-M architecture. The returning exception (IPSR) is deactivated first, whatever
// follows. An EXC_RETURN that cannot be honoured (the exception is not active, a reserved value,
// a return to thread mode with other exceptions active and CCR.NONBASETHRDENA clear) abandons
// the return: UsageFault INVPC is taken with no frame pushed (the frame stays as it was) and LR
// holding the EXC_RETURN that failed.
void Simulator::Impl::exception_return(std::uint32_t exc_return) {
    if (cpu.ipsr() == 0) {
        finish(EndReason::Error,
               fmt::format("branch to 0x{:08X} in thread mode (no exception to return from)",
                           exc_return),
               cpu.reg(14));
        return;
    }
    const unsigned n = cpu.ipsr();
    const bool was_active = exc.active(n);
    if (was_active) {
        exc.complete(n);
    }
    if (n != kNmi) {
        cpu.faultmask = 0;
    }
    irq_dirty = true;
    // Without the FP extension EXC_RETURN is 0xFFFFFFF1, 0xFFFFFFF9 or 0xFFFFFFFD. Bits 27:4 not
    // all ones (0xFFFFFFE1, the FP frame of a Cortex-M4) are UNPREDICTABLE in the architecture:
    // taken as the reserved values of bits 3:0 are, INVPC.
    const std::uint32_t low = exc_return & 0xF;
    const bool valid =
        (exc_return & 0x0FFFFFF0) == 0x0FFFFFF0 && (low == 0x1 || low == 0x9 || low == 0xD);
    const bool to_thread = (exc_return & 8) != 0;
    if (!was_active) {
        return_fault(kUsageFault, fault::INVPC, exc_return,
                     fmt::format("exception {} returns but is not active", n));
        return;
    }
    if (!valid) {
        return_fault(kUsageFault, fault::INVPC, exc_return, "reserved EXC_RETURN");
        return;
    }
    // NestedActivation other than 1: others active once the returning one is not.
    if (to_thread && exc.any_active() && (scb.ccr() & kNonBaseThrdEna) == 0) {
        return_fault(kUsageFault, fault::INVPC, exc_return,
                     fmt::format("return to thread mode with {} other exception(s) active, "
                                 "CCR.NONBASETHRDENA clear",
                                 exc.active_count()));
        return;
    }
    const std::uint64_t now = cpu.cycles();
    if (now >= next_event) {
        chip.advance(now);
        refresh_events();
    }
    // Tail-chain: a pending exception that may pre-empt what we would return to.
    if (const auto m = to_take()) {
        event(ExceptionEvent::Return, n, now, now, true, 0);
        take(*m, 0, now, true, exc_return);
        return;
    }
    // Sleep-on-exit: the last handler returns to thread mode by going to sleep, the frame left
    // stacked. The core stays as it was; what wakes it chains onto that frame, a wake-up that
    // takes nothing (PRIMASK) unstacks it then.
    if (to_thread && !exc.any_active() && (scb.scr() & kSleepOnExit) != 0) {
        event(ExceptionEvent::Return, n, now, now, true, 0);
        handler_cycles += now - handler_since;
        exit_sleep = exc_return;
        sleeping = true;
        sleep_wfe = false;
        cpu.event_register = true;
        return;
    }
    unstack(exc_return, n);
}

// The return proper, PopStack(): the frame popped from the stack EXC_RETURN names, then the mode
// it names. A frame that cannot be read is a BusFault on unstacking (UNSTKERR, no BFAR; this
// part has no MPU, so no MemManage MUNSTKERR). A frame that does not fit the mode (IPSR 0 on a
// return to handler mode, IPSR not 0 on a return to thread mode) is UsageFault INVPC with the
// frame pushed back; so is a stacked return address with bit 0 set (UNPREDICTABLE in the
// architecture). Either fault is taken with no further frame, LR holding the EXC_RETURN.
void Simulator::Impl::unstack(std::uint32_t exc_return, unsigned n) {
    const bool to_thread = (exc_return & 8) != 0;
    const bool psp = exc_return == kExcReturnThreadPsp;
    const std::uint64_t now = cpu.cycles();
    const std::uint32_t sp = psp ? cpu.psp() : cpu.msp();
    std::uint32_t fr[8];
    if (exit_sleep) {  // woken from sleep-on-exit: back in the handler if the return fails
        handler_since = now;
    }
    if (!cpu.peek(sp, fr, sizeof fr)) {
        exit_sleep.reset();
        return_fault(kBusFault, fault::UNSTKERR, exc_return,
                     fmt::format("frame at 0x{:08X} cannot be read", sp));
        return;
    }
    const std::uint32_t psr = fr[7];
    const unsigned ipsr = psr & 0x1FF;
    const bool align = (psr & kXpsrAlign) != 0 && (scb.ccr() & kStkAlign) != 0;
    const std::uint32_t popped_sp = (sp + 32) | (align ? 4U : 0U);
    std::string bad;
    if (!to_thread && ipsr == 0) {
        bad = "return to handler mode, IPSR 0 in the frame";
    } else if (to_thread && ipsr != 0) {
        bad = fmt::format("return to thread mode, IPSR {} in the frame", ipsr);
    } else if ((fr[6] & 1) != 0) {
        bad = fmt::format("stacked return address 0x{:08X} with bit 0 set", fr[6]);
    }
    if (!bad.empty()) {
        // PushStack() again on the stack it was popped from: the same frame, realigned as an
        // entry realigns it.
        const bool realign = (scb.ccr() & kStkAlign) != 0 && (popped_sp & 4) != 0;
        const std::uint32_t frame = (popped_sp - 32) & (realign ? ~7U : ~3U);
        const std::uint32_t f[8] = {
            fr[0], fr[1], fr[2], fr[3],
            fr[4], fr[5], fr[6], (psr & 0xFF00FDFF) | (realign ? kXpsrAlign : 0U)};
        exit_sleep.reset();
        if (frame - kRamBase > kRamSize - 32 || !cpu.poke(frame, f, sizeof f)) {
            finish(EndReason::Lockup,
                   fmt::format("stack overflow: the frame pushed back at 0x{:08X} lies outside "
                               "RAM ({}), after {} cycles",
                               frame, bad, now),
                   exc_return & ~1U);
            return;
        }
        if (psp) {
            cpu.set_psp(frame);
        } else {
            cpu.set_msp(frame);
        }
        for (unsigned r = 0; r < 4; ++r) {
            cpu.set_reg(r, fr[r]);
        }
        cpu.set_reg(12, fr[4]);
        cpu.set_xpsr(psr);
        return_fault(kUsageFault, fault::INVPC, exc_return, bad);
        return;
    }
    cpu.set_ipsr(ipsr);  // handler mode: the frame's exception; thread mode: 0
    exc.show(core_state());
    if (to_thread) {
        cpu.set_control((cpu.control() & ~2U) | (psp ? 2U : 0U));
    }
    if (psp) {
        cpu.set_psp(popped_sp);
    } else {
        cpu.set_msp(popped_sp);
    }
    cpu.set_reg(0, fr[0]);
    cpu.set_reg(1, fr[1]);
    cpu.set_reg(2, fr[2]);
    cpu.set_reg(3, fr[3]);
    cpu.set_reg(12, fr[4]);
    cpu.set_reg(14, fr[5]);
    cpu.set_xpsr(psr);  // flags, IT or ICI, T
    cpu.set_pc(fr[6]);
    cpu.clear_exclusive();
    cpu.event_register = true;
    cpu.cancel_pass();
    // Unstacking, then the fetch of the first instruction returned to.
    cpu.set_cycles(now + cycle_model::kReturn + cpu.fetch_wait(fr[6]));
    if (to_thread && !exit_sleep) {
        handler_cycles += cpu.cycles() - handler_since;
    }
    exit_sleep.reset();
    event(ExceptionEvent::Return, n, cpu.cycles(), cpu.cycles(), false, fr[6]);
    if ((psr & kXpsrT) == 0) {
        // The return is complete; the instruction returned to cannot run with EPSR.T clear.
        take_fault({kUsageFault, fr[6], "return to a frame with the T bit clear (INVSTATE)",
                    fault::INVSTATE, std::nullopt});
    }
}

// A fault of the return itself (INVPC, UNSTKERR), taken as ExceptionTaken() takes it: no frame
// pushed, LR the EXC_RETURN of the return that failed. The returning exception is no longer
// active, so the fault pre-empts what would have been returned to: its own handler when enabled
// and of a higher priority, else HardFault with HFSR.FORCED; lockup when even that cannot be.
void Simulator::Impl::return_fault(unsigned n, std::uint32_t status, std::uint32_t exc_return,
                                   const std::string& what) {
    const std::uint64_t now = cpu.cycles();
    if (now >= next_event) {
        chip.advance(now);
        refresh_events();
    }
    const unsigned from = cpu.ipsr();
    const int exec = exec_priority();
    const bool escalate = !exc.fault_enabled(n) || exc.group_priority(n) >= exec;
    scb.record_fault(status, escalate ? fault::FORCED : 0, std::nullopt, std::nullopt);
    const std::string_view tag = status == fault::INVPC ? "INVPC" : "UNSTKERR";
    if (escalate && exec <= -1) {
        finish(EndReason::Lockup,
               fmt::format("lockup: {} ({}: {}) on the return from {} with EXC_RETURN "
                           "0x{:08X}, after {} cycles",
                           exception_name(n), tag, what, exception_name(from), exc_return, now),
               exc_return & ~1U);
        return;
    }
    if (faults.size() < kKeptFaults) {
        faults.push_back(
            fmt::format("{} ({}: {}) on the return from {} with EXC_RETURN "
                        "0x{:08X}, cycle {}{}",
                        exception_name(n), tag, what, exception_name(from), exc_return, now,
                        escalate ? ", escalated to HardFault" : ""));
    } else {
        ++faults_dropped;
    }
    take(escalate ? kHardFault : n, exc_return & ~1U, now, true, exc_return);
}

// A synchronous fault: its own handler when enabled and able to pre-empt, else HardFault with
// HFSR.FORCED; lockup when even that cannot be taken. The status goes into CFSR (HFSR for a
// HardFault raised as such) and the fault address into MMFAR or BFAR, escalated or not.
void Simulator::Impl::take_fault(const Cpu::Fault& f) {
    const unsigned n = f.number;
    const std::uint64_t now = cpu.cycles();
    if (now >= next_event) {
        chip.advance(now);
        refresh_events();
    }
    const int exec = exec_priority();
    unsigned target = n;
    if (n != kHardFault && (!exc.fault_enabled(n) || exc.group_priority(n) >= exec)) {
        target = kHardFault;
    }
    const std::uint32_t cfsr = n == kHardFault ? 0 : f.status;
    const std::uint32_t hfsr = n == kHardFault ? f.status : (target != n ? fault::FORCED : 0);
    const bool mm = (cfsr & fault::MMARVALID) != 0, bf = (cfsr & fault::BFARVALID) != 0;
    scb.record_fault(cfsr, hfsr, mm ? f.address : std::nullopt, bf ? f.address : std::nullopt);
    if (target == kHardFault && exec <= -1) {
        finish(EndReason::Lockup,
               fmt::format("lockup: {} ({}) at {} (0x{:08X}) in {}, after {} cycles{}",
                           exception_name(n), f.what, where(f.pc), f.pc,
                           cpu.ipsr() ? exception_name(cpu.ipsr()) : "thread mode", now,
                           (scb.ccr() & kBfhfnmign) && n == kBusFault
                               ? " (CCR.BFHFNMIGN: not simulated)"
                               : ""),
               f.pc);
        return;
    }
    if (faults.size() < kKeptFaults) {
        faults.push_back(fmt::format("{} ({}) at {} (0x{:08X}), cycle {}{}", exception_name(n),
                                     f.what, where(f.pc), f.pc, now,
                                     target != n ? ", escalated to HardFault" : ""));
    } else {
        ++faults_dropped;  // a fault taken again and again: counted, not kept
    }
    take(target, f.pc, now, false);
}

// SVC ran (PC is the next instruction): SVCall when it may pre-empt, else HardFault (FORCED)
// with the same return address, the instruction after the SVC.
void Simulator::Impl::take_svc() {
    if (exc.group_priority(kSvc) < exec_priority()) {
        take(kSvc, cpu.pc(), cpu.cycles(), false);
    } else {
        take_fault({kHardFault, cpu.pc(),
                    fmt::format("SVC at 0x{:08X} where it cannot be taken", cpu.pc() - 2),
                    fault::FORCED, std::nullopt});
    }
}

// A store that found no memory, buffered: the BusFault comes once the instruction is done,
// imprecise (no BFAR). It pends; without BUSFAULTENA it pends HardFault (FORCED).
void Simulator::Impl::imprecise_fault(std::uint32_t addr, unsigned size, std::uint64_t cycle) {
    const std::uint32_t pc = cpu.insn_pc();
    const bool enabled = exc.fault_enabled(kBusFault);
    const bool to_flash = addr - kFlashBase < kFlashSize || addr < kFlashSize;
    scb.record_fault(fault::IMPRECISERR, enabled ? 0 : fault::FORCED, std::nullopt, std::nullopt);
    scb.pend(enabled ? kBusFault : kHardFault);
    faults.push_back(
        fmt::format("BusFault (imprecise: {} 0x{:08X}, {} bytes) by {} (0x{:08X}), "
                    "cycle {}{}",
                    to_flash ? "write to flash at" : "write to unmapped", addr, size, where(pc), pc,
                    cycle, enabled ? "" : ", escalated to HardFault"));
    irq_dirty = true;
    cpu.horizon = 0;
}

// What SCB_CCR sets for the core.
void Simulator::Impl::configure_core() {
    const std::uint32_t ccr = scb.ccr();
    cpu.configure({.unaligned_trap = (ccr & kUnalignTrp) != 0,
                   .div0_trap = (ccr & kDiv0Trp) != 0,
                   .user_stir = (ccr & kUserSetMPend) != 0});
}

}  // namespace sim
