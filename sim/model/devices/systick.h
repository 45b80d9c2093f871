// The system timer (SysTick): a 24-bit down counter on the core clock, or on the external
// reference clock, HCLK/8 on this part, as CLKSOURCE selects. It counts from its current value
// down to 0; the step from 1 to 0 sets COUNTFLAG and, with TICKINT, requests the SysTick
// exception; the step from 0 loads RELOAD. So a reload value R gives a period of R + 1 ticks:
// SysTick_Config(72000) writes R = 71999 and CVR = 0, and the exception comes 72000 core cycles
// after the enabling write, then every 72000 cycles.
//
// The counter is a function of time from an anchor (a cycle and the value there), as the
// timers are: a tick of the core clock falls on each cycle after the anchor, one of HCLK/8 on
// each cycle that is a multiple of 8. The exception is an event of the scheduler only while
// TICKINT is set; COUNTFLAG is worked out when CSR is read.
#pragma once

#include "device.h"

namespace chip {

class SysTick : public Device {
public:
    std::vector<RegDesc> registers() const override;
    bool timed() const override { return true; }
    void reset() override;
    std::uint32_t read(const Reg& r) override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    void run_event(std::uint64_t until) override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;

    // The timer will request its exception (enabled, TICKINT set, a count to 0 to come).
    bool will_request() const { return next_ != kNever; }

private:
    unsigned k() const;                               // HCLK cycles per tick: 1, or 8
    std::uint64_t ticks(std::uint64_t cycle) const;   // ticks in (anchor, cycle]
    std::uint64_t tick_cycle(std::uint64_t n) const;  // cycle of the n-th tick (n >= 1)
    std::uint32_t value_at(std::uint64_t cycle) const;
    std::uint64_t zero_after(std::uint64_t cycle) const;  // next count to 0 after cycle
    bool flag_at(std::uint64_t cycle) const;
    void anchor();  // the counter's state at now() becomes the anchor
    void reschedule();

    std::uint32_t csr_ = 0;     // ENABLE, TICKINT, CLKSOURCE (COUNTFLAG kept apart)
    std::uint32_t reload_ = 0;  // RVR
    std::uint32_t value_ = 0;   // CVR at the anchor
    std::uint64_t anchor_ = 0;  // cycle of the anchor
    bool flag_ = false;         // COUNTFLAG at flag_from_
    std::uint64_t flag_from_ = 0;
    std::uint64_t next_ = kNever;
};

}  // namespace chip
