// Reset and clock control: oscillators, PLL, system clock switch, bus dividers, peripheral
// clock enables, and the clock tree they give. The enables and the timer clocks reach the
// other blocks through the Clocks link. HSE start-up and PLL lock take their time
// (Options::hse_startup_us, pll_lock_us) as events of the scheduler.
#pragma once

#include "device.h"

namespace chip {

class Rcc : public Device {
public:
    explicit Rcc(const Options& opt) : opt_(opt) {}

    std::vector<RegDesc> registers() const override;
    bool timed() const override { return true; }
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    void run_event(std::uint64_t until) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    // "IRQ": a ready flag (or CSSF) set whose interrupt RCC_CIR enables.
    std::vector<const char*> irq_outputs() const override { return {"IRQ"}; }

    ClockTree clocks(std::uint32_t flash_acr) const;

private:
    // An oscillator or the PLL on its way to ready: its flag sets at cycle `at`, an event.
    struct Startup {
        bool pending = false;
        std::uint64_t at = 0;
    };

    // HCLK cycles that `us` microseconds take at the HCLK in force now.
    std::uint64_t cycles_of(std::uint32_t us) const;
    void reschedule();
    void cr_write(std::uint32_t v);
    void cfgr_write(std::uint32_t v);
    void cir_write(std::uint32_t v);
    void settle();  // ready flags, PLL lock start, SWS and the RCC line, after any change
    bool source_ready(unsigned sw) const;
    void publish();  // the enables and timer clocks, to the Clocks link

    const Options& opt_;
    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2enr_ = 0, apb1enr_ = 0;
    Startup hse_, pll_;
};

}  // namespace chip
