// The one event scheduler of the chip model. Time is counted in core (HCLK) cycles. Each
// source of events (a timer, the driven inputs, any later device) owns a slot holding the
// cycle of its next event and the earliest cycle at which it can raise an interrupt request
// line. The model never steps cycle by cycle: advance() runs the due events in cycle order,
// sources with the same cycle in the order they were added.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace chip {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

class EventSource {
public:
    virtual ~EventSource() = default;
    // The source's event is due: the scheduler's now() is its cycle. The source does what the
    // event does and posts its next one. It may go on with later events of its own up to
    // `until`, provided each comes before every other source's next event (Scheduler::bound),
    // moving the time with Scheduler::move_to and counting them with Scheduler::count.
    virtual void run_event(std::uint64_t until) = 0;
};

class Scheduler {
public:
    using Slot = std::uint16_t;

    // A slot for src, empty (kNever). Slots keep their sources across reset().
    Slot add(EventSource& src);
    // Time back to 0, every slot empty, no event counted.
    void reset();
    // Every slot empty; time and the count of events go on (a system reset).
    void clear();

    std::uint64_t now() const { return now_; }
    // Cycle of the slot's next event (kNever: none) and the earliest cycle at which that
    // source can raise an interrupt request line (kNever: it cannot; never later than the
    // event that does it, possibly earlier).
    void post(Slot s, std::uint64_t at, std::uint64_t irq_at) {
        ats_[s] = at;
        irq_ats_[s] = irq_at;
        // The first and the second slot are kept, so that the usual post (the source that
        // ran posting its next event) costs a comparison or two.
        if (s == first_) {
            if (before(at, s, second_at_, second_)) {
                next_ = at;
            } else {
                rescan();
            }
        } else if (before(at, s, next_, first_)) {
            second_ = first_;
            second_at_ = next_;
            first_ = s;
            next_ = at;
        } else if (s == second_) {
            rescan();
        } else if (before(at, s, second_at_, second_)) {
            second_ = s;
            second_at_ = at;
        }
    }
    std::uint64_t at(Slot s) const { return ats_[s]; }
    std::uint64_t next() const { return next_; }
    std::uint64_t next_irq() const;
    // The earliest next event of every slot but s.
    std::uint64_t bound(Slot s) const { return s == first_ ? second_at_ : next_; }

    // Runs every event up to and including cycle (>= now()); now() is cycle after.
    void advance(std::uint64_t cycle) {
        while (next_ <= cycle && next_ != kNever) {
            now_ = next_;
            ++events_;
            srcs_[first_]->run_event(cycle);
        }
        if (cycle > now_) now_ = cycle;
    }
    // Inside run_event: a later event of the same source, not after bound().
    void move_to(std::uint64_t cycle) { now_ = cycle; }
    void count(std::uint64_t n) { events_ += n; }
    std::uint64_t events() const { return events_; }

private:
    static constexpr Slot kNone = 0xFFFF;
    // (at, s) comes before (at2, s2): earlier, or as early and added first.
    static bool before(std::uint64_t at, Slot s, std::uint64_t at2, Slot s2) {
        return at < at2 || (at == at2 && s < s2);
    }
    void rescan();

    // by slot: the next event, the earliest cycle it can raise a line, the source
    std::vector<std::uint64_t> ats_;
    std::vector<std::uint64_t> irq_ats_;
    std::vector<EventSource*> srcs_;
    std::uint64_t now_ = 0;
    std::uint64_t next_ = kNever;
    Slot first_ = kNone;  // the slot of next_
    std::uint64_t second_at_ = kNever;
    Slot second_ = kNone;  // the earliest slot but first_
    std::uint64_t events_ = 0;
};

}  // namespace chip
