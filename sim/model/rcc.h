// Reset and clock control: oscillators, PLL, system clock switch, bus dividers, peripheral
// clock enables, and the clock tree they give. The enables and the timer clocks reach the
// other blocks through the Clocks link.
#pragma once

#include "device.h"

namespace chip {

class Rcc : public Device {
public:
    explicit Rcc(const Options& opt) : opt_(opt) {}

    std::vector<RegDesc> registers() const override;
    void reset() override;
    std::uint32_t read(const Reg& r) override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;

    ClockTree clocks(std::uint32_t flash_acr) const;

private:
    // An oscillator or the PLL on its way to ready: the flag reads 0 for `remaining` more
    // reads of RCC_CR, then 1.
    struct Startup {
        bool pending = false;
        unsigned remaining = 0;
    };

    std::uint32_t cr_read();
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
