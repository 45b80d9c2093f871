// The exception controller: pending, enabled and active state, priorities, arbitration.
#include "exception_controller.h"

#include <bit>

namespace chip {

namespace {

constexpr std::uint64_t kIrqMask = (std::uint64_t{1} << kIrqCount) - 1;

// The system exceptions that can be pending: NMI, HardFault (an escalated imprecise BusFault),
// the faults, SVCall, DebugMonitor, PendSV, SysTick.
constexpr std::uint32_t kSysPendable = 0xD87C;

}  // namespace

void ExceptionController::reset_irqs() {
    irq_pending_ = irq_enabled_ = irq_active_ = 0;
    mark_irqs_ = 0;
    std::fill(prio_.begin() + kIrq0, prio_.end(), std::uint8_t{0});
    changed();
}

void ExceptionController::reset_system() {
    sys_pending_ = sys_active_ = 0;
    mark_sys_ = 0;
    std::fill(prio_.begin(), prio_.begin() + kIrq0, std::uint8_t{0});
    set_prigroup(0);
    fault_enables_ = 0;
    core_ = {};
    changed();
}

void ExceptionController::pend_irqs(std::uint64_t mask) {
    const std::uint64_t fresh = mask & kIrqMask & ~irq_pending_;
    if (fresh == 0) return;
    irq_pending_ |= fresh;
    for (std::uint64_t b = fresh & irq_enabled_; b != 0; b &= b - 1) {
        offer(kIrq0 + static_cast<unsigned>(std::countr_zero(b)));
    }
}

void ExceptionController::clear_irqs(std::uint64_t mask) {
    mask &= kIrqMask;
    irq_pending_ &= ~mask;
    irq_pending_ |= mask & lines_.level() & ~irq_active_;
    pending_stale_ = true;
}

void ExceptionController::enable_irqs(std::uint64_t mask) {
    const std::uint64_t fresh = mask & kIrqMask & ~irq_enabled_;
    if (fresh == 0) return;
    irq_enabled_ |= fresh;
    enabled_stale_ = true;
    for (std::uint64_t b = fresh & irq_pending_; b != 0; b &= b - 1) {
        offer(kIrq0 + static_cast<unsigned>(std::countr_zero(b)));
    }
}

void ExceptionController::disable_irqs(std::uint64_t mask) {
    irq_enabled_ &= ~mask;
    pending_stale_ = enabled_stale_ = true;
}

void ExceptionController::set_prigroup(unsigned prigroup) {
    prigroup_ = prigroup & 7u;
    const unsigned sub_bits = prigroup_ + 1;  // PRIGROUP n: bits n..0 are the sub-priority
    group_mask_ = static_cast<int>(~((1u << sub_bits) - 1) & 0xFFu);
    changed();
}

void ExceptionController::set_fault_enables(std::uint32_t shcsr) {
    fault_enables_ = shcsr & 0x00070000u;
    pending_stale_ = true;
}

void ExceptionController::pend(unsigned n) {
    if (n >= kIrq0) {
        if (n < kExceptionCount) pend_irqs(std::uint64_t{1} << (n - kIrq0));
        return;
    }
    const std::uint32_t bit = 1u << n;
    if (sys_pending_ & bit) return;
    sys_pending_ |= bit;
    if ((kSysPendable & bit) && (n < kMemManage || n > kUsageFault || fault_enabled(n))) offer(n);
}

void ExceptionController::unpend(unsigned n) {
    if (n >= kIrq0) {
        if (n < kExceptionCount) irq_pending_ &= ~(std::uint64_t{1} << (n - kIrq0));
    } else {
        sys_pending_ &= ~(1u << n);
    }
    pending_stale_ = true;
}

void ExceptionController::set_priority_byte(unsigned n, std::uint8_t value) {
    if (n < kMemManage || n >= kExceptionCount) return;
    prio_[n] = value;
    changed();
}

// The one kept goes to active: the next is worked out again, unless nothing else can be.
void ExceptionController::acknowledge(unsigned n) {
    if (n >= kIrq0) {
        if (n >= kExceptionCount) return;
        const std::uint64_t bit = std::uint64_t{1} << (n - kIrq0);
        irq_pending_ &= ~bit;
        irq_active_ |= bit;
    } else {
        sys_pending_ &= ~(1u << n);
        sys_active_ |= 1u << n;
    }
    if (n == first_ && !pending_stale_) {
        if ((irq_pending_ & irq_enabled_) == 0 && (sys_pending_ & kSysPendable) == 0) {
            first_ = 0;
        } else {
            pending_stale_ = true;
        }
    }
    if (!active_stale_) active_group_ = std::min(active_group_, group_priority(n));
}

// An interrupt whose request line is still asserted pends again: the request is a level.
void ExceptionController::complete(unsigned n) {
    std::uint64_t again = 0;
    if (n >= kIrq0) {
        if (n >= kExceptionCount) return;
        const std::uint64_t bit = std::uint64_t{1} << (n - kIrq0);
        irq_active_ &= ~bit;
        again = lines_.level() & bit;
    } else {
        sys_active_ &= ~(1u << n);
    }
    if (any_active()) {
        active_stale_ = true;
    } else {
        active_group_ = kNone;
        active_stale_ = false;
    }
    pend_irqs(again);
}

unsigned ExceptionController::active_count() const {
    return static_cast<unsigned>(std::popcount(irq_active_) + std::popcount(sys_active_));
}

int ExceptionController::enabled_irq_priority() const {
    if (enabled_stale_) {
        enabled_stale_ = false;
        enabled_group_ = kNone;
        for (std::uint64_t en = irq_enabled_; en != 0; en &= en - 1) {
            const auto irq = static_cast<unsigned>(std::countr_zero(en));
            enabled_group_ = std::min(enabled_group_, group_priority(kIrq0 + irq));
        }
    }
    return enabled_group_;
}

bool ExceptionController::pended_since_mark() const {
    return (irq_pending_ & ~mark_irqs_) != 0 || (sys_pending_ & kSysPendable & ~mark_sys_) != 0;
}

unsigned ExceptionController::vectpending() const {
    const unsigned n = first_pending();
    return n != 0 && first_group_ < mask_priority(core_) ? n : 0;
}

// Lowest priority value first; at one value, the lowest number.
void ExceptionController::offer(unsigned n) {
    if (pending_stale_) return;
    const int p = priority(n);
    if (first_ == 0 || p < first_prio_ || (p == first_prio_ && n < first_)) {
        first_ = n;
        first_prio_ = p;
        first_group_ = group(p);
    }
}

// The exceptions in number order, so that the first of the lowest priority value wins.
void ExceptionController::refresh_pending() const {
    pending_stale_ = false;
    first_ = 0;
    first_prio_ = 0;
    auto consider = [this](unsigned n) {
        const int p = priority(n);
        if (first_ == 0 || p < first_prio_) {
            first_ = n;
            first_prio_ = p;
        }
    };
    for (std::uint32_t sys = sys_pending_ & kSysPendable; sys != 0; sys &= sys - 1) {
        const auto n = static_cast<unsigned>(std::countr_zero(sys));
        if (n < kMemManage || n > kUsageFault || fault_enabled(n)) consider(n);
    }
    for (std::uint64_t irqs = irq_pending_ & irq_enabled_; irqs != 0; irqs &= irqs - 1) {
        consider(kIrq0 + static_cast<unsigned>(std::countr_zero(irqs)));
    }
    first_group_ = group(first_prio_);
}

void ExceptionController::refresh_active() const {
    active_stale_ = false;
    active_group_ = kNone;
    for (std::uint32_t act = sys_active_; act != 0; act &= act - 1) {
        const auto n = static_cast<unsigned>(std::countr_zero(act));
        active_group_ = std::min(active_group_, group_priority(n));
    }
    for (std::uint64_t act = irq_active_; act != 0; act &= act - 1) {
        const auto irq = static_cast<unsigned>(std::countr_zero(act));
        active_group_ = std::min(active_group_, group_priority(kIrq0 + irq));
    }
}

}  // namespace chip
