// The core's interrupt controller: its registers (ISER, ICER, ISPR, ICPR, IABR, IPR) and the
// latching of the peripherals' request lines. The enable, pending and active state and the
// priority byte of each of the 43 interrupts are the exception controller's, which the NVIC
// feeds and reads (exception_controller.h); the core reaches it as controller().
#pragma once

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

    // The arbitration of every exception, system ones included.
    ExceptionController& controller() const { return links().controller; }

    std::uint64_t pending() const { return controller().irq_pending(); }
    std::uint64_t enabled() const { return controller().irq_enabled(); }
    std::uint64_t active() const { return controller().irq_active(); }
    std::uint8_t priority(unsigned irq) const { return controller().priority_byte(kIrq0 + irq); }
    void acknowledge(unsigned irq) { controller().acknowledge(kIrq0 + irq); }
    void complete(unsigned irq) { controller().complete(kIrq0 + irq); }
};

}  // namespace chip
