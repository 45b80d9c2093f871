// The ARMv7-M exception model around the core: which pending exception goes first (NVIC
// priorities grouped by SCB_AIRCR.PRIGROUP, masked by PRIMASK, BASEPRI and FAULTMASK), entry
// (the 8-word frame, EXC_RETURN in LR), return (unstacking, or a tail-chain to the next one) and
// the synchronous faults with their escalation to HardFault.
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "cycle_model.h"
#include "sim_impl.h"

namespace sim {

// ---- Priorities ----------------------------------------------------------------------------

int Simulator::Impl::group(int prio) const {
    if (prio < 0) {
        return prio;
    }
    const unsigned sub_bits = chip.prigroup() + 1;  // PRIGROUP n: bits n..0 are sub-priority
    return prio & static_cast<int>(~((1U << sub_bits) - 1) & 0xFF);
}

int Simulator::Impl::priority(unsigned n) const {
    if (n == 1) return -3;
    if (n == kNmi) return -2;
    if (n == kHardFault) return -1;
    if (n >= 16) return chip.irq_priority(n - 16);
    const std::uint32_t reg = kShpr1 + ((n - 4) & ~3U);
    return static_cast<int>((chip.peek(reg) >> (8 * ((n - 4) & 3))) & 0xFF);
}

// Execution priority from the active exceptions alone, and with the mask registers.
int Simulator::Impl::active_priority() const {
    int p = 256;
    for (const unsigned n : active) {
        p = std::min(p, group(priority(n)));
    }
    return p;
}

int Simulator::Impl::exec_priority() const {
    int p = active_priority();
    const std::uint32_t basepri = cpu.basepri & 0xFF;
    if (basepri != 0) {
        p = std::min(p, group(static_cast<int>(basepri)));
    }
    if (cpu.primask & 1) {
        p = std::min(p, 0);
    }
    if (cpu.faultmask & 1) {
        p = std::min(p, -1);
    }
    return p;
}

// The pending, enabled exception that goes first: lowest priority value, then lowest number.
std::optional<unsigned> Simulator::Impl::best_pending() const {
    std::uint64_t cand = chip.irq_pending() & chip.irq_enabled();
    std::optional<unsigned> best;
    int best_prio = 0;
    while (cand != 0) {
        const auto irq = static_cast<unsigned>(std::countr_zero(cand));
        cand &= cand - 1;
        const int p = priority(16 + irq);
        if (!best || p < best_prio) {
            best = 16 + irq;
            best_prio = p;
        }
    }
    return best;
}

std::optional<unsigned> Simulator::Impl::to_take() {
    irq_dirty = false;
    const auto best = best_pending();
    if (!best || group(priority(*best)) >= exec_priority()) {
        return std::nullopt;  // none, or held off: a mask write or a return looks again
    }
    return best;
}

bool Simulator::Impl::masked_wakeup() const {
    const auto best = best_pending();
    return best && group(priority(*best)) < active_priority();
}

// Could an enabled interrupt ever pre-empt what runs now?
bool Simulator::Impl::could_preempt() const {
    const int exec = exec_priority();
    std::uint64_t en = chip.irq_enabled();
    while (en != 0) {
        const auto irq = static_cast<unsigned>(std::countr_zero(en));
        en &= en - 1;
        if (group(priority(16 + irq)) < exec) {
            return true;
        }
    }
    return false;
}

// ---- Entry and return ----------------------------------------------------------------------

void Simulator::Impl::event(ExceptionEvent::Kind k, unsigned n, std::uint64_t cyc,
                            std::uint64_t taken, bool tail, std::uint32_t addr) {
    if (on_exc) {
        on_exc({k, n, exception_name(n), cyc, taken, tail, addr});
    }
}

std::uint32_t Simulator::Impl::vector_table() const {
    // VTOR is not modelled: it keeps its reset value 0, where flash is aliased at boot.
    return kFlashBase;
}

std::optional<std::uint32_t> Simulator::Impl::handler_of(unsigned n) {
    std::uint32_t v = 0;
    cpu.peek(vector_table() + 4 * n, &v, 4);
    if ((v & 1) == 0 || v == 1) {
        finish(EndReason::Error,
               fmt::format("vector {} ({}) holds 0x{:08X}, not a Thumb handler address", n,
                           exception_name(n), v),
               cpu.pc());
        return std::nullopt;
    }
    return v & ~1U;
}

// Takes exception n at cycle `at`, returning to ret. Stacks the frame unless tail-chaining.
void Simulator::Impl::take(unsigned n, std::uint32_t ret, std::uint64_t at, bool tail,
                           std::uint32_t exc_return) {
    const auto handler = handler_of(n);
    if (!handler) {
        return;
    }
    const unsigned from = cpu.ipsr();
    if (!tail) {
        // The frame goes on the stack in use: the main one, or the process one in thread mode
        // with CONTROL.SPSEL set. It is aligned to 8 bytes, the realignment noted in bit 9.
        const std::uint32_t sp = cpu.reg(13);
        const bool realign = (sp & 4) != 0;
        const std::uint32_t frame = (sp - 32) & ~7U;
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
    active.push_back(n);
    cpu.set_ipsr(n);  // handler mode: the main stack
    if (n >= 16) {
        chip.irq_acknowledge(n - 16);
    }
    irq_dirty = true;
    sleeping = false;
    cpu.set_cycles(at + (tail ? cycle_model::kTailChain : cycle_model::kEntry));
    cpu.set_reg(14, exc_return);
    cpu.set_xpsr((cpu.xpsr() & kXpsrFlags) | kXpsrT);  // IT/ICI cleared
    cpu.set_pc(*handler);
    cpu.clear_exclusive();
    cpu.cancel_pass();
    if (exc_count[n]++ == 0) {
        exc_first[n] = cpu.cycles();
    }
    event(ExceptionEvent::Entry, n, cpu.cycles(), at, tail, *handler);
}

// The running handler branched to EXC_RETURN (BX, POP/LDM or LDR into PC).
void Simulator::Impl::exception_return(std::uint32_t exc_return) {
    if (cpu.ipsr() == 0) {
        finish(EndReason::Error,
               fmt::format("branch to 0x{:08X} in thread mode (no exception to return from)",
                           exc_return),
               cpu.reg(14));
        return;
    }
    if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp &&
        exc_return != kExcReturnThreadPsp) {
        finish(EndReason::Error,
               fmt::format("exception return with EXC_RETURN 0x{:08X}: not simulated", exc_return),
               cpu.reg(14));
        return;
    }
    const bool to_thread = exc_return != kExcReturnHandler;
    const unsigned n = cpu.ipsr();
    active.pop_back();
    if (n >= 16) {
        chip.irq_complete(n - 16);
    }
    if (n != kNmi) {
        cpu.faultmask = 0;
    }
    irq_dirty = true;
    if (to_thread != active.empty()) {
        finish(EndReason::Error,
               fmt::format("return from {} to {} mode with {} other exception(s) active",
                           exception_name(n), to_thread ? "thread" : "handler", active.size()),
               cpu.pc());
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
    const unsigned back = active.empty() ? 0 : active.back();
    cpu.set_ipsr(back);
    if (to_thread) {
        cpu.set_control((cpu.control() & ~2U) | (exc_return == kExcReturnThreadPsp ? 2U : 0U));
    }
    const std::uint32_t sp = cpu.reg(13);
    std::uint32_t fr[8];
    if (sp - kRamBase > kRamSize - 32 || !cpu.peek(sp, fr, sizeof fr)) {
        finish(EndReason::Lockup,
               fmt::format("exception return: frame at 0x{:08X} lies outside RAM", sp), cpu.pc());
        return;
    }
    cpu.set_reg(0, fr[0]);
    cpu.set_reg(1, fr[1]);
    cpu.set_reg(2, fr[2]);
    cpu.set_reg(3, fr[3]);
    cpu.set_reg(12, fr[4]);
    cpu.set_reg(14, fr[5]);
    cpu.set_reg(13, sp + 32 + ((fr[7] & kXpsrAlign) ? 4 : 0));
    cpu.set_xpsr(fr[7]);  // flags, IT or ICI, T
    cpu.set_pc(fr[6]);
    cpu.clear_exclusive();
    cpu.cancel_pass();
    const unsigned stacked_ipsr = fr[7] & 0x1FF;
    if (stacked_ipsr != back) {
        finish(
            EndReason::Error,
            fmt::format("exception return: stacked IPSR {} but {} is active", stacked_ipsr, back),
            fr[6]);
        return;
    }
    cpu.set_cycles(now + cycle_model::kReturn);
    if (to_thread) {
        handler_cycles += cpu.cycles() - handler_since;
    }
    event(ExceptionEvent::Return, n, cpu.cycles(), cpu.cycles(), false, fr[6] & ~1U);
    if ((fr[7] & kXpsrT) == 0) {
        take_fault(kUsageFault, fr[6] & ~1U, "return to a frame with the T bit clear (INVSTATE)");
    }
}

// A synchronous fault at pc: its own handler when enabled and able to pre-empt, else
// HardFault; lockup when even that cannot be taken.
void Simulator::Impl::take_fault(unsigned n, std::uint32_t pc, const std::string& what) {
    const std::uint64_t now = cpu.cycles();
    if (now >= next_event) {
        chip.advance(now);
        refresh_events();
    }
    const int exec = exec_priority();
    unsigned target = n;
    if (n != kHardFault) {
        const bool enabled = (chip.shcsr() >> (16 + (n - kMemManage))) & 1;
        if (!enabled || group(priority(n)) >= exec) {
            target = kHardFault;
        }
    }
    if (target == kHardFault && exec <= -1) {
        finish(EndReason::Lockup,
               fmt::format("lockup: {} ({}) at {} (0x{:08X}) in {}, after {} cycles",
                           exception_name(n), what, where(pc), pc,
                           cpu.ipsr() ? exception_name(cpu.ipsr()) : "thread mode", now),
               pc);
        return;
    }
    faults.push_back(fmt::format("{} ({}) at {} (0x{:08X}), cycle {}{}", exception_name(n), what,
                                 where(pc), pc, now,
                                 target != n ? ", escalated to HardFault" : ""));
    take(target, pc, now, false);
}

// SVC ran (PC is the next instruction): SVCall when it may pre-empt, HardFault otherwise.
void Simulator::Impl::take_svc() {
    if (group(priority(kSvc)) < exec_priority()) {
        take(kSvc, cpu.pc(), cpu.cycles(), false);
    } else {
        take_fault(kHardFault, cpu.pc() - 2, "SVC where it cannot be taken");
    }
}

}  // namespace sim
