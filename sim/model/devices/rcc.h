// Reset and clock control: oscillators, PLL, system clock switch, bus dividers, peripheral
// clock enables and resets, the backup domain control (LSE, the RTC clock) and the control and
// status register (LSI, the reset flags), and the clock tree they give. The enables and the timer
// clocks reach the other blocks through the Clocks link, the resets through Links::block_reset.
// HSE, LSE and LSI start-up and PLL lock take their time (Options::hse_startup_us,
// lse_startup_us, lsi_startup_us, pll_lock_us) as events of the scheduler.
//  - RCC_APB1RSTR, APB2RSTR: a bit set puts its block back to its reset state (the board's rows
//    name each block's bit); the block is released when the bit is cleared.
//  - RCC_BDCR: writable as with PWR_CR.DBP set (PWR is not modelled: each write is noted).
//    RTCSEL, once set, changes only through BDRST, as on the part. The RTC is not modelled.
//  - RCC_CSR: after power-on PORRSTF and PINRSTF are set; after a system reset by
//    SCB_AIRCR.SYSRESETREQ, SFTRSTF and PINRSTF join those already set; RMVF clears them.
//  - RCC_CFGR.MCO: kept; a source selected for PA8 is noted (its clock makes no pin edges).
//  - RCC_CR.CSSON: kept; the crystal never fails in the model, so CSSF never sets.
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

    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;

    ClockTree clocks(std::uint32_t flash_acr) const;

    // What a system reset leaves as it was: the backup domain (BDCR, the LSE) and the reset
    // flags. software_reset() takes it back after reset(), with SFTRSTF and PINRSTF set.
    struct Kept {
        std::uint32_t bdcr;
        std::uint32_t csr_flags;
        bool lse_pending;
        std::uint64_t lse_at;
    };
    Kept kept() const { return {bdcr_, csr_ & 0xFC000000u, lse_.pending, lse_.at}; }
    void software_reset(const Kept& k);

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
    void bdcr_write(std::uint32_t v);
    void csr_write(std::uint32_t v);
    void settle();  // ready flags, PLL lock start, SWS and the RCC line, after any change
    bool source_ready(unsigned sw) const;
    void publish();  // the enables and timer clocks, to the Clocks link

    const Options& opt_;
    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2enr_ = 0, apb1enr_ = 0;
    std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, bdcr_ = 0, csr_ = 0;
    Startup hse_, pll_, lse_, lsi_;
};

}  // namespace chip
