// The data watchpoint and trace unit, as far as firmware uses it to measure itself: DWT_CTRL
// and the cycle counter DWT_CYCCNT. The counter counts core cycles (the simulator's cycles)
// while DWT_CTRL.CYCCNTENA and DEMCR.TRCENA are both set, and wraps at 32 bits. The comparators
// and the other profiling counters are not modelled: their accesses are refused.
#pragma once

#include "device.h"

namespace chip {

class Dwt : public Device, public TraceListener {
public:
    std::vector<RegDesc> registers() const override;
    void connected() override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    void trace_changed(bool enabled) override;

private:
    bool counting() const;
    std::uint32_t cyccnt() const;
    void anchor();

    std::uint32_t ctrl_ = 0;    // CYCCNTENA and the bits kept as written
    std::uint32_t count_ = 0;   // CYCCNT at the anchor
    std::uint64_t anchor_ = 0;  // cycle of the anchor
};

}  // namespace chip
