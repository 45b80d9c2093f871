// The external interrupt controller (EXTI): 19 lines, each with its interrupt mask, event
// mask, rising and falling trigger, software trigger and pending bit. Lines 0-15 watch a pin
// each, pin n of the port that AFIO_EXTICR chooses for line n (AFIO drives that choice through
// ExtiSelect), listening to it while the line has a trigger; lines 16-18 (PVD, RTC alarm, USB
// wake-up) have no source in the model but their software trigger. The block has no clock enable.
//
// Registers: IMR, EMR, RTSR, FTSR, SWIER, PR, 32 bits wide, word accesses only.
//  - A pin's edge counts as the input data register sees it: high, its input buffer on
//    (GPIOx_IDR bit 1), against anything else. A rising edge on a line with RTSR set, or a
//    falling one with FTSR set, sets the line's PR bit when IMR unmasks it, at the edge's
//    cycle. Writing 1 to an SWIER bit that is 0 does the same; the SWIER bit clears with PR.
//  - PR is cleared by writing 1 (rc_w1). Interrupt outputs: LINE0-LINE4 for lines 0-4, LINES9_5
//    for lines 5-9, LINES15_10 for lines 10-15, LINE16-LINE18; each is high while a PR bit of
//    its lines is set (the board wires them: EXTI0-4, EXTI9_5, EXTI15_10, PVD, RTCAlarm,
//    USBWakeUp).
//  - Events (EMR) to the core's event input (WFE) are not modelled: a write that sets EMR
//    bits is reported.
#pragma once

#include <array>

#include "device.h"

namespace chip {

// AFIO_EXTICR's outputs: the port (0..6: A..G) whose pin n feeds line n (0..15).
class ExtiSelect {
public:
    virtual ~ExtiSelect() = default;
    virtual void select(unsigned line, unsigned port) = 0;
};

class Exti : public Device, public PinListener, public ExtiSelect {
public:
    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;
    void pin_changed(Pin p, Level level) override;
    void select(unsigned line, unsigned port) override;
    std::vector<const char*> irq_outputs() const override;

private:
    void pend(std::uint32_t lines);  // trigger requests on these lines, masked by IMR
    void lines();
    void watch();  // listen to the pins of the lines with a trigger, and to those only

    std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    std::array<std::uint8_t, 16> port_{};  // by line: the port it watches (> 4: none here)
    std::uint16_t seen_ = 0;               // by line: the input bit at the last change
    std::uint16_t watched_ = 0;            // by line: listening to its pin
};

}  // namespace chip
