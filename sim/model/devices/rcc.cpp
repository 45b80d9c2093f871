// Reset and clock control: oscillators, PLL, system clock switch, bus dividers, peripheral clock
// enables, and the clock tree they give.
#include "rcc.h"

#include <fmt/format.h>

#include <algorithm>

namespace chip {

namespace {

enum RegId : std::uint16_t {
    CR,
    CFGR,
    CIR,
    APB2ENR,
    APB1ENR,
    APB2RSTR,
    APB1RSTR,
    AHBENR,
    BDCR,
    CSR
};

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
constexpr std::uint32_t CR_RESET = 0x00000083;  // HSION, HSIRDY, HSITRIM = 16

// RCC_CFGR: SW, HPRE, PPRE1, PPRE2, ADCPRE, PLLSRC, PLLXTPRE, PLLMUL, USBPRE, MCO are writable;
// SWS (bits 3:2) is set by the hardware.
constexpr std::uint32_t CFGR_RW = 0x077FFFF3u;
constexpr std::uint32_t SW = 3u << 0;
constexpr unsigned SWS_SHIFT = 2;
constexpr std::uint32_t SWS = 3u << SWS_SHIFT;
constexpr std::uint32_t PLLSRC = 1u << 16;
constexpr std::uint32_t PLLXTPRE = 1u << 17;
constexpr std::uint32_t CFGR_PLL = 0x003F0000u;  // PLLSRC, PLLXTPRE, PLLMUL: fixed while PLLON
constexpr std::uint32_t CFGR_PPRE = 0x00003F00u;

// RCC_CIR ready flags (bits 4:0) and their interrupt enables (bits 12:8)
constexpr std::uint32_t LSIRDYF = 1u << 0;
constexpr std::uint32_t LSERDYF = 1u << 1;
constexpr std::uint32_t HSIRDYF = 1u << 2;
constexpr std::uint32_t HSERDYF = 1u << 3;
constexpr std::uint32_t PLLRDYF = 1u << 4;
constexpr std::uint32_t CIR_FLAGS = 0x1Fu;
constexpr std::uint32_t CSSF = 1u << 7;
constexpr std::uint32_t CIR_ENABLES = 0x1F00u;
constexpr std::uint32_t CSSC = 1u << 23;

// Enable and reset bits that exist on the medium-density part.
constexpr std::uint32_t APB2ENR_RW = 0x00005E7Du;
constexpr std::uint32_t APB1ENR_RW = 0x1AE64807u;
// RCC_AHBENR: DMA1EN, SRAMEN, FLITFEN, CRCEN; SRAMEN and FLITFEN set after reset.
constexpr std::uint32_t AHBENR_RW = 0x55u;
constexpr std::uint32_t AHBENR_RESET = 0x14u;

// RCC_BDCR
constexpr std::uint32_t LSEON = 1u << 0;
constexpr std::uint32_t LSERDY = 1u << 1;
constexpr std::uint32_t LSEBYP = 1u << 2;
constexpr std::uint32_t RTCSEL = 3u << 8;
constexpr std::uint32_t RTCEN = 1u << 15;
constexpr std::uint32_t BDRST = 1u << 16;

// RCC_CSR
constexpr std::uint32_t LSION = 1u << 0;
constexpr std::uint32_t LSIRDY = 1u << 1;
constexpr std::uint32_t RMVF = 1u << 24;
constexpr std::uint32_t PINRSTF = 1u << 26;
constexpr std::uint32_t PORRSTF = 1u << 27;
constexpr std::uint32_t SFTRSTF = 1u << 28;
constexpr std::uint32_t CSR_FLAGS = 0xFC000000u;  // PINRSTF..LPWRRSTF

unsigned apb_div(unsigned ppre) {
    return ppre < 4 ? 1u : 2u << (ppre - 4);
}
unsigned ppre1(std::uint32_t cfgr) {
    return (cfgr >> 8) & 7u;
}
unsigned ppre2(std::uint32_t cfgr) {
    return (cfgr >> 11) & 7u;
}

// HCLK cycles per counter-clock edge of a timer on a bus with this divider: the timer clock
// is the bus clock, doubled when the divider is not 1, so it equals HCLK for dividers 1 and 2.
unsigned timer_k(unsigned div) {
    return div == 1 ? 1u : div / 2;
}

}  // namespace

std::vector<RegDesc> Rcc::registers() const {
    return {{0x00, 4, CR, 0, "CR"},
            {0x04, 4, CFGR, 0, "CFGR"},
            {0x08, 4, CIR, 0, "CIR"},
            {0x0C, 4, APB2RSTR, 0, "APB2RSTR"},
            {0x10, 4, APB1RSTR, 0, "APB1RSTR"},
            {0x14, 4, AHBENR, 0, "AHBENR"},
            {0x18, 4, APB2ENR, 0, "APB2ENR"},
            {0x1C, 4, APB1ENR, 0, "APB1ENR"},
            {0x20, 4, BDCR, 0, "BDCR"},
            {0x24, 4, CSR, 0, "CSR"}};
}

// A power-on reset: the backup domain too, PORRSTF and PINRSTF set.
void Rcc::reset() {
    cr_ = CR_RESET;
    cfgr_ = cir_ = apb2enr_ = apb1enr_ = apb2rstr_ = apb1rstr_ = bdcr_ = 0;
    ahbenr_ = AHBENR_RESET;
    csr_ = PORRSTF | PINRSTF;
    hse_ = {};
    pll_ = {};
    lse_ = {};
    lsi_ = {};
    schedule(kNever, kNever);
}

void Rcc::software_reset(const Kept& k) {
    bdcr_ = k.bdcr;
    lse_ = {k.lse_pending, k.lse_at};
    csr_ = (csr_ & ~CSR_FLAGS) | k.csr_flags | SFTRSTF | PINRSTF;
    reschedule();
}

std::uint64_t Rcc::cycles_of(std::uint32_t us) const {
    return std::uint64_t{us} * clocks(0).hclk / 1'000'000;
}

// The next ready flag to set; it can raise the RCC line when its interrupt is enabled.
void Rcc::reschedule() {
    std::uint64_t at = kNever, irq_at = kNever;
    const auto consider = [&](const Startup& s, std::uint32_t flag) {
        if (!s.pending) return;
        at = std::min(at, s.at);
        if ((cir_ >> 8) & flag) irq_at = std::min(irq_at, s.at);
    };
    consider(hse_, HSERDYF);
    consider(pll_, PLLRDYF);
    consider(lse_, LSERDYF);
    consider(lsi_, LSIRDYF);
    schedule(at, irq_at);
}

void Rcc::run_event(std::uint64_t /*until*/) {
    const std::uint64_t t = now();
    if (hse_.pending && hse_.at <= t) {
        hse_.pending = false;
        cr_ |= HSERDY;
        cir_ |= HSERDYF;
    }
    if (lse_.pending && lse_.at <= t) {
        lse_.pending = false;
        bdcr_ |= LSERDY;
        cir_ |= LSERDYF;
    }
    if (lsi_.pending && lsi_.at <= t) {
        lsi_.pending = false;
        csr_ |= LSIRDY;
        cir_ |= LSIRDYF;
    }
    // a lock may start now that HSE is ready (settle), and counts from here
    if (pll_.pending && pll_.at <= t) {
        pll_.pending = false;
        cr_ |= PLLRDY;
        cir_ |= PLLRDYF;
    }
    settle();
    links().events.clocks_changed();  // SWS may follow SW now that its source is ready
}

void Rcc::publish() {
    const unsigned d1 = apb_div(ppre1(cfgr_));
    const unsigned d2 = apb_div(ppre2(cfgr_));
    links().clocks.set(apb1enr_, apb2enr_, timer_k(d1), timer_k(d2), d1, d2);
}

bool Rcc::source_ready(unsigned sw) const {
    switch (sw) {
        case 0:
            return cr_ & HSIRDY;
        case 1:
            return cr_ & HSERDY;
        case 2:
            return cr_ & PLLRDY;
        default:
            return false;  // SW = 11 selects nothing
    }
}

void Rcc::settle() {
    // The PLL locks only on a running source; it loses lock when the source goes.
    const bool src_ready = (cfgr_ & PLLSRC) ? (cr_ & HSERDY) : (cr_ & HSIRDY);
    if (!(cr_ & PLLON) || !src_ready) {
        cr_ &= ~PLLRDY;
        pll_.pending = false;
    } else if (!(cr_ & PLLRDY) && !pll_.pending) {
        pll_.pending = true;
        pll_.at = now() + cycles_of(opt_.pll_lock_us);
    }
    // SWS follows SW as soon as the selected source is ready.
    const unsigned sw = cfgr_ & SW;
    if (sw != ((cfgr_ & SWS) >> SWS_SHIFT) && source_ready(sw)) {
        cfgr_ = (cfgr_ & ~SWS) | (sw << SWS_SHIFT);
    }
    const bool irq = (cir_ & CIR_FLAGS) & (cir_ >> 8);
    raise(0, irq);
    reschedule();
}

void Rcc::cr_write(std::uint32_t v) {
    const std::uint32_t old = cr_;
    std::uint32_t cr = (old & ~CR_RW) | (v & CR_RW);
    // An oscillator that drives the system clock, directly or through the PLL, cannot be
    // stopped; nor can the PLL while it is the system clock.
    const unsigned sws = (cfgr_ & SWS) >> SWS_SHIFT;
    const bool pll_sys = sws == 2;
    if (sws == 0 || (pll_sys && !(cfgr_ & PLLSRC))) cr |= HSION;
    if (sws == 1 || (pll_sys && (cfgr_ & PLLSRC))) cr |= HSEON;
    if (pll_sys) cr |= PLLON;
    // HSEBYP can be changed only while HSE is off.
    if (old & HSEON) cr = (cr & ~HSEBYP) | (old & HSEBYP);

    if (cr & HSION) {
        if (!(old & HSIRDY)) cir_ |= HSIRDYF;
        cr |= HSIRDY;
    } else {
        cr &= ~HSIRDY;
    }
    if (!(cr & HSEON)) {
        cr &= ~HSERDY;
        hse_.pending = false;
    } else if (!(old & HSEON) && opt_.crystal) {
        hse_.pending = true;
        hse_.at = now() + cycles_of(opt_.hse_startup_us);
    }
    cr_ = cr;
    settle();
}

void Rcc::cfgr_write(std::uint32_t v) {
    const std::uint32_t old = cfgr_;
    std::uint32_t cfgr = (old & ~CFGR_RW) | (v & CFGR_RW);
    if (cr_ & PLLON) cfgr = (cfgr & ~CFGR_PLL) | (old & CFGR_PLL);
    cfgr_ = cfgr;
    settle();
    if ((old ^ cfgr) & CFGR_PPRE) publish();
}

void Rcc::cir_write(std::uint32_t v) {
    cir_ = (cir_ & (CIR_FLAGS | CSSF)) | (v & CIR_ENABLES);  // flags stay, enables are written
    cir_ &= ~((v >> 16) & CIR_FLAGS);                        // LSIRDYC..PLLRDYC clear their flags
    if (v & CSSC) cir_ &= ~CSSF;
    settle();
}

// The backup domain: BDRST holds it in reset; LSEBYP changes only while LSE is off; RTCSEL, once
// set, only through BDRST.
void Rcc::bdcr_write(std::uint32_t v) {
    links().refuse(
        "the backup domain's write protection (PWR_CR.DBP) is not modelled: written as with DBP "
        "set");
    if (v & BDRST) {
        bdcr_ = BDRST;
        lse_ = {};
        settle();
        return;
    }
    const std::uint32_t old = bdcr_;
    std::uint32_t b = (old & LSERDY) | (v & (LSEON | LSEBYP | RTCSEL | RTCEN));
    if (old & LSEON) b = (b & ~LSEBYP) | (old & LSEBYP);
    if (old & RTCSEL) b = (b & ~RTCSEL) | (old & RTCSEL);
    if (!(b & LSEON)) {
        b &= ~LSERDY;
        lse_ = {};
    } else if (!(old & LSEON)) {
        // an external clock on OSC32_IN (bypass) is there at once; a crystal takes tSU(LSE)
        lse_ = {true, now() + ((b & LSEBYP) ? 0 : cycles_of(opt_.lse_startup_us))};
    }
    bdcr_ = b;
    settle();
}

void Rcc::csr_write(std::uint32_t v) {
    std::uint32_t c = csr_;
    if (v & RMVF) c &= ~CSR_FLAGS;
    if (!(v & LSION)) {
        c &= ~(LSION | LSIRDY);
        lsi_ = {};
    } else if (!(c & LSION)) {
        c |= LSION;
        lsi_ = {true, now() + cycles_of(opt_.lsi_startup_us)};
    }
    csr_ = c;
    settle();
}

std::uint32_t Rcc::peek(const Reg& r) const {
    switch (r.id) {
        case CR:
            return cr_;
        case CFGR:
            return cfgr_;
        case CIR:
            return cir_;
        case APB2ENR:
            return apb2enr_;
        case APB1ENR:
            return apb1enr_;
        case APB2RSTR:
            return apb2rstr_;
        case APB1RSTR:
            return apb1rstr_;
        case AHBENR:
            return ahbenr_;
        case BDCR:
            return bdcr_;
        case CSR:
            return csr_;
        default:
            return 0;
    }
}

void Rcc::write(const Reg& r, std::uint32_t v) {
    switch (r.id) {
        case CR:
            cr_write(v);
            break;
        case CFGR:
            cfgr_write(v);
            break;
        case CIR:
            cir_write(v);
            break;
        case APB2ENR:
            apb2enr_ = v & APB2ENR_RW;
            publish();
            break;
        case APB1ENR:
            apb1enr_ = v & APB1ENR_RW;
            publish();
            break;
        // A block whose reset bit is set goes back to its reset state (and is held there until
        // the bit clears: the model resets it at the write that sets the bit).
        case APB2RSTR:
            apb2rstr_ = v & APB2ENR_RW;
            if (apb2rstr_ != 0) links().block_reset(Bus::Apb2, apb2rstr_);
            break;
        case APB1RSTR:
            apb1rstr_ = v & APB1ENR_RW;
            if (apb1rstr_ != 0) links().block_reset(Bus::Apb1, apb1rstr_);
            break;
        case AHBENR:
            ahbenr_ = v & AHBENR_RW;
            break;
        case BDCR:
            bdcr_write(v);
            break;
        case CSR:
            csr_write(v);
            break;
        default:
            break;
    }
    links().events.clocks_changed();  // the tree as the write left it
}

// The clock output on PA8 (MCO = 4 SYSCLK, 5 HSI, 6 HSE, 7 PLL/2) is not made as pin edges.
std::optional<std::string> Rcc::unsupported(const Reg& r, std::uint32_t value) const {
    const unsigned mco = (value >> 24) & 7u;
    if (r.id != CFGR || mco < 4) return std::nullopt;
    static constexpr const char* kSrc[4] = {"SYSCLK", "HSI", "HSE", "PLL/2"};
    const ClockTree c = clocks(0);
    const std::uint32_t pll =
        (cfgr_ & PLLSRC) ? ((cfgr_ & PLLXTPRE) ? opt_.hse_hz / 2 : opt_.hse_hz) : 4'000'000u;
    const std::uint32_t hz[4] = {c.sysclk, 8'000'000u, opt_.hse_hz,
                                 pll * std::min(((cfgr_ >> 18) & 0xFu) + 2, 16u) / 2};
    return fmt::format(
        "MCO (bits 26:24) = {}: {} ({} Hz) out on PA8 as an alternate-function output is not made "
        "as pin edges",
        mco, kSrc[mco - 4], hz[mco - 4]);
}

// A poll of RCC_CR or RCC_CFGR ends while an oscillator or the PLL is on its way; otherwise it
// waits for a flag that nothing will set any more.
std::optional<Stuck> Rcc::stuck(const Reg& r, bool events_pending) const {
    if (r.id == BDCR && lse_.pending) return std::nullopt;
    if (r.id == CSR && lsi_.pending) return std::nullopt;
    if (r.id != CR && r.id != CFGR) return Device::stuck(r, events_pending);
    if (hse_.pending || pll_.pending) return std::nullopt;
    if (r.id == CR) {
        if ((cr_ & HSEON) && !(cr_ & HSERDY)) {
            return Stuck{"HSERDY (bit 17)", "never sets (no crystal on HSE)"};
        }
        if ((cr_ & PLLON) && !(cr_ & PLLRDY)) {
            return Stuck{"PLLRDY (bit 25)", (cfgr_ & PLLSRC)
                                                ? "never sets (its source HSE is not ready)"
                                                : "never sets (its source HSI is off)"};
        }
        return Device::stuck(r, events_pending);
    }
    const unsigned sw = cfgr_ & SW;
    if (sw != ((cfgr_ & SWS) >> SWS_SHIFT)) {
        static constexpr const char* kSrc[4] = {"HSI", "HSE", "PLL", "no clock"};
        return Stuck{"SWS (bits 3:2)",
                     fmt::format("never follows SW = {} ({} is not ready)", sw, kSrc[sw])};
    }
    return Device::stuck(r, events_pending);
}

ClockTree Rcc::clocks(std::uint32_t flash_acr) const {
    constexpr std::uint32_t hsi = 8'000'000;
    const std::uint32_t hse_hz = opt_.hse_hz;
    ClockTree c{};
    const unsigned mul_field = (cfgr_ >> 18) & 0xFu;
    c.pll_mul = std::min(mul_field + 2, 16u);
    std::uint32_t pll_in = hsi / 2;
    c.pll_source = "HSI/2";
    if (cfgr_ & PLLSRC) {
        pll_in = (cfgr_ & PLLXTPRE) ? hse_hz / 2 : hse_hz;
        c.pll_source = (cfgr_ & PLLXTPRE) ? "HSE/2" : "HSE";
    }
    switch ((cfgr_ & SWS) >> SWS_SHIFT) {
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
    const unsigned hpre = (cfgr_ >> 4) & 0xFu;
    c.hclk = c.sysclk / (hpre < 8 ? 1u : kHpre[hpre - 8]);
    const unsigned d1 = apb_div(ppre1(cfgr_));
    const unsigned d2 = apb_div(ppre2(cfgr_));
    c.pclk1 = c.hclk / d1;
    c.pclk2 = c.hclk / d2;
    c.timclk_apb1 = d1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.timclk_apb2 = d2 == 1 ? c.pclk2 : 2 * c.pclk2;
    c.flash_latency = flash_acr & 7u;
    c.prefetch = flash_acr & (1u << 5);
    c.hsi_on = cr_ & HSION;
    c.hse_on = cr_ & HSEON;
    c.pll_on = cr_ & PLLON;
    return c;
}

}  // namespace chip
