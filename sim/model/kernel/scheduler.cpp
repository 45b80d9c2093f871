// The event scheduler: slots, the earliest of them, and the run loop's helpers.
#include "scheduler.h"

#include <algorithm>

namespace chip {

Scheduler::Slot Scheduler::add(EventSource& src) {
    ats_.push_back(kNever);
    irq_ats_.push_back(kNever);
    srcs_.push_back(&src);
    rescan();
    return static_cast<Slot>(srcs_.size() - 1);
}

void Scheduler::reset() {
    std::fill(ats_.begin(), ats_.end(), kNever);
    std::fill(irq_ats_.begin(), irq_ats_.end(), kNever);
    now_ = 0;
    events_ = 0;
    rescan();
}

void Scheduler::clear() {
    std::fill(ats_.begin(), ats_.end(), kNever);
    std::fill(irq_ats_.begin(), irq_ats_.end(), kNever);
    rescan();
}

void Scheduler::rescan() {
    next_ = second_at_ = kNever;
    first_ = second_ = kNone;
    for (std::size_t i = 0; i < ats_.size(); ++i) {
        const auto s = static_cast<Slot>(i);
        if (before(ats_[i], s, next_, first_)) {
            second_ = first_;
            second_at_ = next_;
            first_ = s;
            next_ = ats_[i];
        } else if (before(ats_[i], s, second_at_, second_)) {
            second_ = s;
            second_at_ = ats_[i];
        }
    }
}

std::uint64_t Scheduler::next_irq() const {
    std::uint64_t best = kNever;
    for (const std::uint64_t at : irq_ats_) best = std::min(best, at);
    return best;
}

}  // namespace chip
