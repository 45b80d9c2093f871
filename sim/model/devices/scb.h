// The system control block: the core's identity (CPUID), the interrupt control and state
// (ICSR), the vector table offset (VTOR), priority grouping and reset requests (AIRCR), sleep
// control (SCR), configuration and control (CCR), the system handler priorities (SHPR1-3) and
// state (SHCSR), and the fault status and address registers (CFSR, HFSR, DFSR, MMFAR, BFAR,
// AFSR). The pending and active state of the system exceptions, their priorities, PRIGROUP and
// the fault enables are the exception controller's, which the SCB feeds and reads
// (exception_controller.h); SysTick requests its exception through the exception-request link.
#pragma once

#include <optional>

#include "device.h"

namespace chip {

class Scb : public Device, public ExceptionSink {
public:
    std::vector<RegDesc> registers() const override;
    void connected() override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    bool narrow(const Reg& r) const override;
    void write_narrow(const Reg& r, std::uint32_t value, std::uint32_t mask) override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    void exception_requested(unsigned exception) override;

    ExceptionController& controller() const { return links().controller; }

    std::uint32_t aircr() const;
    unsigned prigroup() const { return controller().prigroup(); }
    std::uint32_t shcsr() const;
    std::uint32_t vtor() const { return vtor_; }
    std::uint32_t scr() const { return scr_; }
    std::uint32_t ccr() const { return ccr_; }
    // Priority byte of system exception n (4..15) as implemented (bits 7:4), 0 where the
    // exception has none.
    std::uint8_t system_priority(unsigned n) const;

    // Bit n: system exception n (2..15) pending.
    std::uint32_t pending() const { return controller().system_pending(); }
    void pend(unsigned n);
    void acknowledge(unsigned n);  // exception entry: pending -> active
    void complete(unsigned n);     // exception return: not active
    // A fault the core raised: status bits of CFSR and HFSR set, the fault addresses written.
    void record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::optional<std::uint32_t> mmfar,
                      std::optional<std::uint32_t> bfar);
    // AIRCR.SYSRESETREQ was written since the last call.
    bool take_reset_request();

private:
    std::uint32_t icsr() const;

    std::uint32_t shpr(unsigned i) const;

    std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
    bool reset_request_ = false;
};

}  // namespace chip
