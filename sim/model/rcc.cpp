// Reset and clock control: oscillators, PLL, system clock switch, bus dividers, peripheral clock
// enables, and the clock tree they give.
#include <algorithm>

#include "chip_impl.h"

namespace chip {

namespace {

// RCC_CR
constexpr std::uint32_t HSION = 1u << 0;
constexpr std::uint32_t HSIRDY = 1u << 1;
constexpr std::uint32_t HSITRIM = 0x1Fu << 3;
constexpr std::uint32_t HSEON = 1u << 16;
constexpr std::uint32_t HSERDY = 1u << 17;
constexpr std::uint32_t HSEBYP = 1u << 18;
constexpr std::uint32_t CSSON = 1u << 19;
constexpr std::uint32_t PLLON = 1u << 24;
constexpr std::uint32_t PLLRDY = 1u << 25;
constexpr std::uint32_t CR_RW = HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON;

// RCC_CFGR: SW, HPRE, PPRE1, PPRE2, ADCPRE, PLLSRC, PLLXTPRE, PLLMUL, USBPRE, MCO are writable;
// SWS (bits 3:2) is set by the hardware.
constexpr std::uint32_t CFGR_RW = 0x077FFFF3u;
constexpr std::uint32_t PLLSRC = 1u << 16;
constexpr std::uint32_t PLLXTPRE = 1u << 17;
constexpr std::uint32_t CFGR_PLL = 0x003F0000u;  // PLLSRC, PLLXTPRE, PLLMUL: fixed while PLLON
constexpr std::uint32_t CFGR_PPRE = 0x00003F00u;

// RCC_CIR ready flags (bits 4:0) and their interrupt enables (bits 12:8)
constexpr std::uint32_t HSIRDYF = 1u << 2;
constexpr std::uint32_t HSERDYF = 1u << 3;
constexpr std::uint32_t PLLRDYF = 1u << 4;

// Enable bits that exist on the medium-density part.
constexpr std::uint32_t APB2ENR_RW = 0x00005E7Du;
constexpr std::uint32_t APB1ENR_RW = 0x1AE64807u;

constexpr unsigned kRccIrq = 5;

unsigned apb_div(unsigned ppre) {
    return ppre < 4 ? 1u : 2u << (ppre - 4);
}

}  // namespace

bool Chip::Impl::source_ready(unsigned sw) const {
    switch (sw) {
        case 0:
            return rcc_cr & HSIRDY;
        case 1:
            return rcc_cr & HSERDY;
        case 2:
            return rcc_cr & PLLRDY;
        default:
            return false;  // SW = 11 selects nothing
    }
}

void Chip::Impl::rcc_settle() {
    // The PLL locks only on a running source; it loses lock when the source goes.
    const bool src_ready = (rcc_cfgr & PLLSRC) ? (rcc_cr & HSERDY) : (rcc_cr & HSIRDY);
    if (!(rcc_cr & PLLON) || !src_ready) {
        rcc_cr &= ~PLLRDY;
        pll.pending = false;
    } else if (!(rcc_cr & PLLRDY) && !pll.pending) {
        pll.pending = true;
        pll.remaining = opt.pll_ready_polls;
    }
    // SWS follows SW as soon as the selected source is ready.
    const unsigned sw = rcc_cfgr & 3u;
    if (sw != ((rcc_cfgr >> 2) & 3u) && source_ready(sw)) {
        rcc_cfgr = (rcc_cfgr & ~0xCu) | (sw << 2);
    }
    const std::uint64_t irq = ((rcc_cir & 0x1Fu) & (rcc_cir >> 8)) ? 1ull << kRccIrq : 0;
    set_lines(1ull << kRccIrq, irq);
}

// A read of RCC_CR: a starting oscillator or PLL counts it as one poll.
std::uint32_t Chip::Impl::rcc_cr_read() {
    bool changed = false;
    // The PLL first: a lock that starts on this read (its source just became ready) counts
    // from the next read on.
    if (pll.pending) {
        if (pll.remaining == 0) {
            pll.pending = false;
            rcc_cr |= PLLRDY;
            rcc_cir |= PLLRDYF;
            changed = true;
        } else {
            --pll.remaining;
        }
    }
    if (hse.pending) {
        if (hse.remaining == 0) {
            hse.pending = false;
            rcc_cr |= HSERDY;
            rcc_cir |= HSERDYF;
            changed = true;
        } else {
            --hse.remaining;
        }
    }
    if (changed) rcc_settle();
    return rcc_cr;
}

void Chip::Impl::rcc_cr_write(std::uint32_t v) {
    const std::uint32_t old = rcc_cr;
    std::uint32_t cr = (old & ~CR_RW) | (v & CR_RW);
    // An oscillator that drives the system clock, directly or through the PLL, cannot be
    // stopped; nor can the PLL while it is the system clock.
    const unsigned sws = (rcc_cfgr >> 2) & 3u;
    const bool pll_sys = sws == 2;
    if (sws == 0 || (pll_sys && !(rcc_cfgr & PLLSRC))) cr |= HSION;
    if (sws == 1 || (pll_sys && (rcc_cfgr & PLLSRC))) cr |= HSEON;
    if (pll_sys) cr |= PLLON;
    // HSEBYP can be changed only while HSE is off.
    if (old & HSEON) cr = (cr & ~HSEBYP) | (old & HSEBYP);

    if (cr & HSION) {
        if (!(old & HSIRDY)) rcc_cir |= HSIRDYF;
        cr |= HSIRDY;
    } else {
        cr &= ~HSIRDY;
    }
    if (!(cr & HSEON)) {
        cr &= ~HSERDY;
        hse.pending = false;
    } else if (!(old & HSEON) && opt.crystal) {
        hse.pending = true;
        hse.remaining = opt.hse_ready_polls;
    }
    rcc_cr = cr;
    rcc_settle();
}

void Chip::Impl::rcc_cfgr_write(std::uint32_t v) {
    const std::uint32_t old = rcc_cfgr;
    std::uint32_t cfgr = (old & ~CFGR_RW) | (v & CFGR_RW);
    if (rcc_cr & PLLON) cfgr = (cfgr & ~CFGR_PLL) | (old & CFGR_PLL);
    rcc_cfgr = cfgr;
    rcc_settle();
    if ((old ^ cfgr) & CFGR_PPRE) tim_clock_change();
}

void Chip::Impl::rcc_cir_write(std::uint32_t v) {
    rcc_cir = (rcc_cir & 0x9Fu) | (v & 0x1F00u);  // flags stay, enables are written
    rcc_cir &= ~((v >> 16) & 0x1Fu);              // LSIRDYC..PLLRDYC clear their flags
    if (v & (1u << 23)) rcc_cir &= ~0x80u;        // CSSC
    rcc_settle();
}

void Chip::Impl::rcc_enr_write(bool apb2, std::uint32_t v) {
    if (apb2) {
        apb2enr = v & APB2ENR_RW;
    } else {
        apb1enr = v & APB1ENR_RW;
    }
    tim_clock_change();
}

// HCLK cycles per counter-clock edge of a timer on APB1 or APB2: the timer clock is the bus
// clock, doubled when the bus divider is not 1, so it equals HCLK for dividers 1 and 2.
unsigned Chip::Impl::apb_timer_k(bool apb2) const {
    const unsigned div = apb_div(apb2 ? (rcc_cfgr >> 11) & 7u : (rcc_cfgr >> 8) & 7u);
    return div == 1 ? 1u : div / 2;
}

ClockTree Chip::Impl::clocks() const {
    constexpr std::uint32_t hsi = 8'000'000;
    const std::uint32_t hse_hz = opt.hse_hz;
    ClockTree c{};
    const unsigned mul_field = (rcc_cfgr >> 18) & 0xFu;
    c.pll_mul = std::min(mul_field + 2, 16u);
    std::uint32_t pll_in = hsi / 2;
    c.pll_source = "HSI/2";
    if (rcc_cfgr & PLLSRC) {
        pll_in = (rcc_cfgr & PLLXTPRE) ? hse_hz / 2 : hse_hz;
        c.pll_source = (rcc_cfgr & PLLXTPRE) ? "HSE/2" : "HSE";
    }
    switch ((rcc_cfgr >> 2) & 3u) {
        case 1:
            c.sysclk = hse_hz;
            c.sysclk_source = "HSE";
            break;
        case 2:
            c.sysclk = pll_in * c.pll_mul;
            c.sysclk_source = "PLL";
            break;
        default:
            c.sysclk = hsi;
            c.sysclk_source = "HSI";
            break;
    }
    static constexpr unsigned kHpre[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    const unsigned hpre = (rcc_cfgr >> 4) & 0xFu;
    c.hclk = c.sysclk / (hpre < 8 ? 1u : kHpre[hpre - 8]);
    const unsigned d1 = apb_div((rcc_cfgr >> 8) & 7u);
    const unsigned d2 = apb_div((rcc_cfgr >> 11) & 7u);
    c.pclk1 = c.hclk / d1;
    c.pclk2 = c.hclk / d2;
    c.timclk_apb1 = d1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.timclk_apb2 = d2 == 1 ? c.pclk2 : 2 * c.pclk2;
    c.flash_latency = flash_acr & 7u;
    c.prefetch = flash_acr & (1u << 5);
    c.hsi_on = rcc_cr & HSION;
    c.hse_on = rcc_cr & HSEON;
    c.pll_on = rcc_cr & PLLON;
    return c;
}

}  // namespace chip
