// The exception controller of the Cortex-M3: the pending, enabled and active state and the
// priority of every exception, and the arbitration between them. The NVIC feeds it the
// interrupts (request lines, ISER/ICER, ISPR/ICPR, IPR), the SCB the system exceptions (ICSR's
// set and clear bits, SHCSR, SHPR1-3, AIRCR.PRIGROUP) and SysTick's request. The core asks it
// for the exception to take at its execution priority (candidate), tells it when it takes one
// (acknowledge: pending to active) and when one returns (complete: no longer active), and only
// stacks and unstacks itself. PRIMASK, FAULTMASK and BASEPRI are the core's registers: the core
// shows them, with IPSR, each time it asks (CoreState) and each time they change between two
// questions; the controller keeps what it was shown last for ICSR's VECTACTIVE and VECTPENDING.
//
// Priorities: a lower value goes first. Reset is -3, NMI -2, HardFault -1; the others have
// their priority byte (bits 7:4 implemented). AIRCR.PRIGROUP n splits the byte: bits 7:n+1 are
// the group priority, which alone decides pre-emption; bits n:0 the sub-priority, which with the
// exception number orders the pending exceptions of one group.
//
// The candidate is kept between changes: an exception that becomes pending is weighed against it
// alone; the entry of the one kept, a clear, a disable, a priority or PRIGROUP mark it stale, and
// the next question works it out again. The active exceptions' priority is kept the same way.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "exception_numbers.h"
#include "links.h"

namespace chip {

// What the core shows the controller when it asks: IPSR and its mask registers.
struct CoreState {
    unsigned ipsr = 0;
    bool primask = false;
    bool faultmask = false;
    std::uint8_t basepri = 0;
};

class ExceptionController {
public:
    // The request lines: an interrupt whose line is still asserted pends again on its return.
    explicit ExceptionController(const IrqLines& lines) : lines_(lines) {}

    // No execution priority at all: thread mode, nothing active, no mask set.
    static constexpr int kNone = 256;

    // ---- The NVIC's side: IRQ n is bit n ----------------------------------------------------
    void reset_irqs();  // no interrupt pending, enabled or active, every IPR byte 0
    void pend_irqs(std::uint64_t mask);
    // ICPR: the pending state cleared; a line still asserted (and not active) pends again.
    void clear_irqs(std::uint64_t mask);
    void enable_irqs(std::uint64_t mask);
    void disable_irqs(std::uint64_t mask);
    std::uint64_t irq_pending() const { return irq_pending_; }
    std::uint64_t irq_enabled() const { return irq_enabled_; }
    std::uint64_t irq_active() const { return irq_active_; }

    // ---- The SCB's side: system exception n is bit n ------------------------------------------
    void reset_system();  // nothing pending or active, SHPR bytes, PRIGROUP, enables 0
    std::uint32_t system_pending() const { return sys_pending_; }
    std::uint32_t system_active() const { return sys_active_; }
    void set_prigroup(unsigned prigroup);
    unsigned prigroup() const { return prigroup_; }
    // SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA (bits 18:16); fault_enabled(n) for n 4..6.
    void set_fault_enables(std::uint32_t shcsr);
    std::uint32_t fault_enables() const { return fault_enables_; }
    bool fault_enabled(unsigned n) const {
        return n >= kMemManage && n <= kUsageFault && ((fault_enables_ >> (16 + n - 4)) & 1u);
    }

    // ---- Either side, by exception number ----------------------------------------------------
    void pend(unsigned n);
    void unpend(unsigned n);
    // The priority byte of exception n (4 and up) as implemented; 0 for 1..3 and beyond the part.
    void set_priority_byte(unsigned n, std::uint8_t value);
    std::uint8_t priority_byte(unsigned n) const { return n < kExceptionCount ? prio_[n] : 0; }
    int priority(unsigned n) const {
        if (n >= kReset && n <= kHardFault) return static_cast<int>(n) - 4;  // -3, -2, -1
        return priority_byte(n);
    }
    // The group priority of a priority value (negative ones are their own group).
    int group(int prio) const { return prio < 0 ? prio : prio & group_mask_; }
    int group_priority(unsigned n) const { return group(priority(n)); }

    // ---- The core's side ---------------------------------------------------------------------
    // The pending exception that goes first (0: none): a configurable fault counts only while
    // its enable is set, an interrupt only while enabled. Lowest priority value, then lowest
    // number.
    unsigned first_pending() const {
        if (pending_stale_) refresh_pending();
        return first_;
    }
    // The exception to take now (0: none): first_pending() when its group pre-empts the
    // execution priority the core's state gives. Keeps the state for ICSR.
    unsigned candidate(const CoreState& core) {
        show(core);
        if (pending_stale_) refresh_pending();
        if (first_ == 0) return 0;
        return first_group_ < execution_priority(core) ? first_ : 0;
    }
    // The core's state without a question: after an entry or a return changed IPSR, after a
    // debugger wrote a mask register.
    void show(const CoreState& core) { core_ = core; }
    void acknowledge(unsigned n);  // exception entry: pending to active
    void complete(unsigned n);     // exception return: no longer active
    bool active(unsigned n) const {
        return n >= kIrq0 ? n < kExceptionCount && ((irq_active_ >> (n - kIrq0)) & 1u)
                          : ((sys_active_ >> n) & 1u);
    }
    unsigned active_count() const;
    bool any_active() const { return (irq_active_ | sys_active_) != 0; }

    // Execution priority: from the active exceptions alone; from BASEPRI and FAULTMASK; from
    // all of them, PRIMASK too.
    int active_priority() const {
        if (active_stale_) refresh_active();
        return active_group_;
    }
    int mask_priority(const CoreState& core) const {
        int p = kNone;
        if (core.basepri != 0) p = group(core.basepri);
        if (core.faultmask) p = -1;
        return p;
    }
    int execution_priority(const CoreState& core) const {
        int p = std::min(active_priority(), mask_priority(core));
        if (core.primask) p = std::min(p, 0);
        return p;
    }
    // The best group priority among the enabled interrupts, pending or not (kNone: none).
    int enabled_irq_priority() const;

    // SEVONPEND: whether an exception became pending since mark_pending().
    void mark_pending() {
        mark_irqs_ = irq_pending_;
        mark_sys_ = sys_pending_;
    }
    bool pended_since_mark() const;

    // ---- ICSR, from the controller's state and the core's it was shown last --------------------
    unsigned vectactive() const { return core_.ipsr; }
    // The pending exception that goes first, unless BASEPRI or FAULTMASK holds it off (PRIMASK
    // does not count).
    unsigned vectpending() const;
    // None active but the current one: at most one bit set in all.
    bool rettobase() const {
        return (irq_active_ == 0 && (sys_active_ & (sys_active_ - 1)) == 0) ||
               (sys_active_ == 0 && (irq_active_ & (irq_active_ - 1)) == 0);
    }
    bool isrpending() const { return irq_pending_ != 0; }  // an interrupt pending

private:
    // An exception just became pending and takeable: it goes first if it beats the one kept.
    void offer(unsigned n);
    void refresh_pending() const;
    void refresh_active() const;
    void changed() { pending_stale_ = active_stale_ = enabled_stale_ = true; }

    const IrqLines& lines_;
    std::uint64_t irq_pending_ = 0, irq_enabled_ = 0, irq_active_ = 0;
    std::uint32_t sys_pending_ = 0, sys_active_ = 0;
    std::array<std::uint8_t, kExceptionCount> prio_{};
    unsigned prigroup_ = 0;
    int group_mask_ = 0xFE;  // PRIGROUP 0: bits 7:1
    std::uint32_t fault_enables_ = 0;
    CoreState core_{};
    std::uint64_t mark_irqs_ = 0;
    std::uint32_t mark_sys_ = 0;

    // Kept up to date by the changes that allow it, else worked out again once stale.
    mutable bool pending_stale_ = true;
    mutable unsigned first_ = 0;
    mutable int first_prio_ = 0;
    mutable int first_group_ = 0;
    mutable bool active_stale_ = true;
    mutable int active_group_ = kNone;
    mutable bool enabled_stale_ = true;
    mutable int enabled_group_ = kNone;
};

}  // namespace chip
