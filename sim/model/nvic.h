// The core's interrupt controller: enable, pending and active state and the priority byte of
// each of the 43 interrupts, and the latching of the peripherals' request lines.
#pragma once

#include <array>

#include "device.h"

namespace chip {

class Nvic : public Device, public IrqSink {
public:
    std::vector<RegDesc> registers() const override;
    void connected() override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    bool joined(const Reg& r) const override;
    void lines_rose(std::uint64_t rising) override;

    std::uint64_t pending() const { return pending_; }
    std::uint64_t enabled() const { return enabled_; }
    std::uint64_t active() const { return active_; }
    std::uint8_t priority(unsigned irq) const { return irq < kIrqCount ? ipr_[irq] : 0; }
    void acknowledge(unsigned irq);  // exception entry: pending -> active
    void complete(unsigned irq);     // exception return: not active; pends again if line high

private:
    std::uint64_t pending_ = 0, enabled_ = 0, active_ = 0;
    std::array<std::uint8_t, kIrqCount> ipr_{};
};

}  // namespace chip
