// The register description of the STM32F103 medium-density part (see register_map.h). Each
// block's layout is written once, in the reference manual's order, and placed at each of its
// instances (TIM2-4, USART1-3, GPIOA-E, ...).
#include "register_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace chip::regmap {

namespace {

using Fields = std::vector<Field>;

Field f(std::string name, unsigned lsb, unsigned width = 1) {
    return Field{std::move(name), static_cast<std::uint8_t>(lsb), static_cast<std::uint8_t>(width)};
}

// prefix<first> .. prefix<first+count-1><suffix>, each `width` bits, `stride` bits apart
// (0: packed) from bit lsb.
Fields seq(std::string_view prefix, unsigned first, unsigned count, unsigned lsb,
           unsigned width = 1, unsigned stride = 0, std::string_view suffix = "") {
    Fields out;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(f(fmt::format("{}{}{}", prefix, first + i, suffix),
                        lsb + i * (stride == 0 ? width : stride), width));
    }
    return out;
}

Fields operator+(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The size and bus widths of a layout's registers.
struct Shape {
    std::uint8_t width;
    std::uint8_t widths;
};
constexpr Shape k16{2, kHalf | kWord};    // drawn 16 bits wide; half-word or word access
constexpr Shape k32{4, kWord};            // word access only
constexpr Shape k32hw{4, kHalf | kWord};  // 32 bits, upper half reserved or not
constexpr Shape k32any{4, kByte | kHalf | kWord};

class Layout {
public:
    explicit Layout(Shape s) : shape_(s) {}

    Layout& rw(std::string name, std::uint32_t off, std::uint32_t reset, Fields fields = {}) {
        return add(std::move(name), off, reset, std::move(fields), Access::ReadWrite);
    }
    Layout& ro(std::string name, std::uint32_t off, std::uint32_t reset, Fields fields = {}) {
        return add(std::move(name), off, reset, std::move(fields), Access::ReadOnly);
    }
    Layout& wo(std::string name, std::uint32_t off, std::uint32_t reset, Fields fields = {}) {
        return add(std::move(name), off, reset, std::move(fields), Access::WriteOnly);
    }
    // The last register's bits whose reset value is not fixed.
    Layout& unknown(std::uint32_t mask) {
        regs_.back().reset_unknown = mask;
        return *this;
    }
    // The shape of the registers added from here on.
    Layout& shape(Shape s) {
        shape_ = s;
        return *this;
    }
    const std::vector<Register>& regs() const { return regs_; }

private:
    Layout& add(std::string name, std::uint32_t off, std::uint32_t reset, Fields fields, Access a) {
        regs_.push_back(Register{"", std::move(name), off, shape_.width, shape_.widths, a, reset, 0,
                                 std::move(fields)});
        return *this;
    }
    Shape shape_;
    std::vector<Register> regs_;
};

// ---- Interrupt lines of the medium-density part (NVIC bit n = IRQ n) ---------------------------

const std::vector<std::string>& irq_names() {
    static const std::vector<std::string> names = {
        "WWDG",           "PVD",           "TAMPER",        "RTC",
        "FLASH",          "RCC",           "EXTI0",         "EXTI1",
        "EXTI2",          "EXTI3",         "EXTI4",         "DMA1_Channel1",
        "DMA1_Channel2",  "DMA1_Channel3", "DMA1_Channel4", "DMA1_Channel5",
        "DMA1_Channel6",  "DMA1_Channel7", "ADC1_2",        "USB_HP_CAN_TX",
        "USB_LP_CAN_RX0", "CAN_RX1",       "CAN_SCE",       "EXTI9_5",
        "TIM1_BRK",       "TIM1_UP",       "TIM1_TRG_COM",  "TIM1_CC",
        "TIM2",           "TIM3",          "TIM4",          "I2C1_EV",
        "I2C1_ER",        "I2C2_EV",       "I2C2_ER",       "SPI1",
        "SPI2",           "USART1",        "USART2",        "USART3",
        "EXTI15_10",      "RTCAlarm",      "USBWakeup"};
    return names;
}

// One bit per interrupt of word `word` (ISER0, ISER1, ...).
Fields irq_bits(unsigned word) {
    Fields out;
    const auto& names = irq_names();
    for (unsigned bit = 0; bit < 32 && 32 * word + bit < names.size(); ++bit) {
        out.push_back(f(names[32 * word + bit], bit));
    }
    return out;
}

// The priority bytes of IPRn, named by their interrupt.
Fields irq_priorities(unsigned word) {
    Fields out;
    const auto& names = irq_names();
    for (unsigned byte = 0; byte < 4 && 4 * word + byte < names.size(); ++byte) {
        out.push_back(f(names[4 * word + byte], 8 * byte, 8));
    }
    return out;
}

// ---- Layouts --------------------------------------------------------------------------------

// TIMx_CCMRx for channels a and a + 1: output compare fields while CCxS = 00, input capture
// fields otherwise, over the same bits.
Fields ccmr(unsigned a) {
    Fields out;
    for (unsigned k = 0; k < 2; ++k) {
        const unsigned ch = a + k;
        const unsigned base = 8 * k;
        const auto sel = static_cast<int>(out.size());
        out.push_back(f(fmt::format("CC{}S", ch), base, 2));
        const auto mode = [&](std::string name, unsigned lsb, unsigned width, bool input) {
            Field x = f(std::move(name), base + lsb, width);
            x.mode_field = sel;
            x.when_nonzero = input;
            out.push_back(std::move(x));
        };
        mode(fmt::format("OC{}FE", ch), 2, 1, false);
        mode(fmt::format("OC{}PE", ch), 3, 1, false);
        mode(fmt::format("OC{}M", ch), 4, 3, false);
        mode(fmt::format("OC{}CE", ch), 7, 1, false);
        mode(fmt::format("IC{}PSC", ch), 2, 2, true);
        mode(fmt::format("IC{}F", ch), 4, 4, true);
    }
    return out;
}

// TIM1 (advanced) when advanced, else TIM2-4 (general purpose).
std::vector<Register> timer(bool advanced) {
    Layout l(k16);
    l.rw("CR1", 0x00, 0,
         {f("CEN", 0), f("UDIS", 1), f("URS", 2), f("OPM", 3), f("DIR", 4), f("CMS", 5, 2),
          f("ARPE", 7), f("CKD", 8, 2)});
    if (advanced) {
        l.rw("CR2", 0x04, 0,
             {f("CCPC", 0), f("CCUS", 2), f("CCDS", 3), f("MMS", 4, 3), f("TI1S", 7), f("OIS1", 8),
              f("OIS1N", 9), f("OIS2", 10), f("OIS2N", 11), f("OIS3", 12), f("OIS3N", 13),
              f("OIS4", 14)});
    } else {
        l.rw("CR2", 0x04, 0, {f("CCDS", 3), f("MMS", 4, 3), f("TI1S", 7)});
    }
    l.rw("SMCR", 0x08, 0,
         {f("SMS", 0, 3), f("TS", 4, 3), f("MSM", 7), f("ETF", 8, 4), f("ETPS", 12, 2),
          f("ECE", 14), f("ETP", 15)});
    if (advanced) {
        l.rw("DIER", 0x0C, 0,
             {f("UIE", 0), f("CC1IE", 1), f("CC2IE", 2), f("CC3IE", 3), f("CC4IE", 4),
              f("COMIE", 5), f("TIE", 6), f("BIE", 7), f("UDE", 8), f("CC1DE", 9), f("CC2DE", 10),
              f("CC3DE", 11), f("CC4DE", 12), f("COMDE", 13), f("TDE", 14)});
        l.rw("SR", 0x10, 0,
             {f("UIF", 0), f("CC1IF", 1), f("CC2IF", 2), f("CC3IF", 3), f("CC4IF", 4),
              f("COMIF", 5), f("TIF", 6), f("BIF", 7), f("CC1OF", 9), f("CC2OF", 10),
              f("CC3OF", 11), f("CC4OF", 12)});
        l.wo("EGR", 0x14, 0,
             {f("UG", 0), f("CC1G", 1), f("CC2G", 2), f("CC3G", 3), f("CC4G", 4), f("COMG", 5),
              f("TG", 6), f("BG", 7)});
    } else {
        l.rw("DIER", 0x0C, 0,
             {f("UIE", 0), f("CC1IE", 1), f("CC2IE", 2), f("CC3IE", 3), f("CC4IE", 4), f("TIE", 6),
              f("UDE", 8), f("CC1DE", 9), f("CC2DE", 10), f("CC3DE", 11), f("CC4DE", 12),
              f("TDE", 14)});
        l.rw("SR", 0x10, 0,
             {f("UIF", 0), f("CC1IF", 1), f("CC2IF", 2), f("CC3IF", 3), f("CC4IF", 4), f("TIF", 6),
              f("CC1OF", 9), f("CC2OF", 10), f("CC3OF", 11), f("CC4OF", 12)});
        l.wo("EGR", 0x14, 0,
             {f("UG", 0), f("CC1G", 1), f("CC2G", 2), f("CC3G", 3), f("CC4G", 4), f("TG", 6)});
    }
    l.rw("CCMR1", 0x18, 0, ccmr(1));
    l.rw("CCMR2", 0x1C, 0, ccmr(3));
    Fields ccer;
    for (unsigned ch = 1; ch <= 4; ++ch) {
        const unsigned b = 4 * (ch - 1);
        ccer.push_back(f(fmt::format("CC{}E", ch), b));
        ccer.push_back(f(fmt::format("CC{}P", ch), b + 1));
        if (advanced && ch < 4) {
            ccer.push_back(f(fmt::format("CC{}NE", ch), b + 2));
            ccer.push_back(f(fmt::format("CC{}NP", ch), b + 3));
        }
    }
    l.rw("CCER", 0x20, 0, ccer);
    l.rw("CNT", 0x24, 0, {f("CNT", 0, 16)});
    l.rw("PSC", 0x28, 0, {f("PSC", 0, 16)});
    l.rw("ARR", 0x2C, 0xFFFF, {f("ARR", 0, 16)});
    if (advanced) l.rw("RCR", 0x30, 0, {f("REP", 0, 8)});
    for (unsigned ch = 1; ch <= 4; ++ch) {
        l.rw(fmt::format("CCR{}", ch), 0x30 + 4 * ch, 0, {f(fmt::format("CCR{}", ch), 0, 16)});
    }
    if (advanced) {
        l.rw("BDTR", 0x44, 0,
             {f("DTG", 0, 8), f("LOCK", 8, 2), f("OSSI", 10), f("OSSR", 11), f("BKE", 12),
              f("BKP", 13), f("AOE", 14), f("MOE", 15)});
    }
    l.rw("DCR", 0x48, 0, {f("DBA", 0, 5), f("DBL", 8, 5)});
    l.rw("DMAR", 0x4C, 0, {f("DMAB", 0, 16)});
    return l.regs();
}

std::vector<Register> rtc() {
    Layout l(k16);
    l.rw("CRH", 0x00, 0, {f("SECIE", 0), f("ALRIE", 1), f("OWIE", 2)});
    l.rw("CRL", 0x04, 0x0020,
         {f("SECF", 0), f("ALRF", 1), f("OWF", 2), f("RSF", 3), f("CNF", 4), f("RTOFF", 5)});
    l.wo("PRLH", 0x08, 0, {f("PRL", 0, 4)});
    l.wo("PRLL", 0x0C, 0x8000, {f("PRL", 0, 16)});
    l.ro("DIVH", 0x10, 0, {f("DIV", 0, 4)});
    l.ro("DIVL", 0x14, 0x8000, {f("DIV", 0, 16)});
    l.rw("CNTH", 0x18, 0, {f("CNT", 0, 16)});
    l.rw("CNTL", 0x1C, 0, {f("CNT", 0, 16)});
    l.wo("ALRH", 0x20, 0xFFFF, {f("ALR", 0, 16)});
    l.wo("ALRL", 0x24, 0xFFFF, {f("ALR", 0, 16)});
    return l.regs();
}

std::vector<Register> wwdg() {
    Layout l(k32);
    l.rw("CR", 0x00, 0x7F, {f("T", 0, 7), f("WDGA", 7)});
    l.rw("CFR", 0x04, 0x7F, {f("W", 0, 7), f("WDGTB", 7, 2), f("EWI", 9)});
    l.rw("SR", 0x08, 0, {f("EWIF", 0)});
    return l.regs();
}

std::vector<Register> iwdg() {
    Layout l(k32hw);
    l.wo("KR", 0x00, 0, {f("KEY", 0, 16)});
    l.rw("PR", 0x04, 0, {f("PR", 0, 3)});
    l.rw("RLR", 0x08, 0x0FFF, {f("RL", 0, 12)});
    l.ro("SR", 0x0C, 0, {f("PVU", 0), f("RVU", 1)});
    return l.regs();
}

// SPI1-2; the medium-density part has no I2S, so SPI_I2SCFGR and SPI_I2SPR are left out.
std::vector<Register> spi() {
    Layout l(k16);
    l.rw("CR1", 0x00, 0,
         {f("CPHA", 0), f("CPOL", 1), f("MSTR", 2), f("BR", 3, 3), f("SPE", 6), f("LSBFIRST", 7),
          f("SSI", 8), f("SSM", 9), f("RXONLY", 10), f("DFF", 11), f("CRCNEXT", 12), f("CRCEN", 13),
          f("BIDIOE", 14), f("BIDIMODE", 15)});
    l.rw("CR2", 0x04, 0,
         {f("RXDMAEN", 0), f("TXDMAEN", 1), f("SSOE", 2), f("ERRIE", 5), f("RXNEIE", 6),
          f("TXEIE", 7)});
    l.rw("SR", 0x08, 0x0002,
         {f("RXNE", 0), f("TXE", 1), f("CHSIDE", 2), f("UDR", 3), f("CRCERR", 4), f("MODF", 5),
          f("OVR", 6), f("BSY", 7)});
    l.rw("DR", 0x0C, 0, {f("DR", 0, 16)});
    l.rw("CRCPR", 0x10, 0x0007, {f("CRCPOLY", 0, 16)});
    l.ro("RXCRCR", 0x14, 0, {f("RXCRC", 0, 16)});
    l.ro("TXCRCR", 0x18, 0, {f("TXCRC", 0, 16)});
    return l.regs();
}

std::vector<Register> usart() {
    Layout l(k32hw);
    l.rw("SR", 0x00, 0x00C0,
         {f("PE", 0), f("FE", 1), f("NE", 2), f("ORE", 3), f("IDLE", 4), f("RXNE", 5), f("TC", 6),
          f("TXE", 7), f("LBD", 8), f("CTS", 9)});
    l.rw("DR", 0x04, 0, {f("DR", 0, 9)}).unknown(0x1FF);
    l.rw("BRR", 0x08, 0, {f("DIV_Fraction", 0, 4), f("DIV_Mantissa", 4, 12)});
    l.rw("CR1", 0x0C, 0,
         {f("SBK", 0), f("RWU", 1), f("RE", 2), f("TE", 3), f("IDLEIE", 4), f("RXNEIE", 5),
          f("TCIE", 6), f("TXEIE", 7), f("PEIE", 8), f("PS", 9), f("PCE", 10), f("WAKE", 11),
          f("M", 12), f("UE", 13)});
    l.rw("CR2", 0x10, 0,
         {f("ADD", 0, 4), f("LBDL", 5), f("LBDIE", 6), f("LBCL", 8), f("CPHA", 9), f("CPOL", 10),
          f("CLKEN", 11), f("STOP", 12, 2), f("LINEN", 14)});
    l.rw("CR3", 0x14, 0,
         {f("EIE", 0), f("IREN", 1), f("IRLP", 2), f("HDSEL", 3), f("NACK", 4), f("SCEN", 5),
          f("DMAR", 6), f("DMAT", 7), f("RTSE", 8), f("CTSE", 9), f("CTSIE", 10)});
    l.rw("GTPR", 0x18, 0, {f("PSC", 0, 8), f("GT", 8, 8)});
    return l.regs();
}

std::vector<Register> i2c() {
    Layout l(k16);
    l.rw("CR1", 0x00, 0,
         {f("PE", 0), f("SMBUS", 1), f("SMBTYPE", 3), f("ENARP", 4), f("ENPEC", 5), f("ENGC", 6),
          f("NOSTRETCH", 7), f("START", 8), f("STOP", 9), f("ACK", 10), f("POS", 11), f("PEC", 12),
          f("ALERT", 13), f("SWRST", 15)});
    l.rw("CR2", 0x04, 0,
         {f("FREQ", 0, 6), f("ITERREN", 8), f("ITEVTEN", 9), f("ITBUFEN", 10), f("DMAEN", 11),
          f("LAST", 12)});
    l.rw("OAR1", 0x08, 0, {f("ADD0", 0), f("ADD", 1, 7), f("ADD9_8", 8, 2), f("ADDMODE", 15)});
    l.rw("OAR2", 0x0C, 0, {f("ENDUAL", 0), f("ADD2", 1, 7)});
    l.rw("DR", 0x10, 0, {f("DR", 0, 8)});
    l.rw("SR1", 0x14, 0,
         {f("SB", 0), f("ADDR", 1), f("BTF", 2), f("ADD10", 3), f("STOPF", 4), f("RxNE", 6),
          f("TxE", 7), f("BERR", 8), f("ARLO", 9), f("AF", 10), f("OVR", 11), f("PECERR", 12),
          f("TIMEOUT", 14), f("SMBALERT", 15)});
    l.ro("SR2", 0x18, 0,
         {f("MSL", 0), f("BUSY", 1), f("TRA", 2), f("GENCALL", 4), f("SMBDEFAULT", 5),
          f("SMBHOST", 6), f("DUALF", 7), f("PEC", 8, 8)});
    l.rw("CCR", 0x1C, 0, {f("CCR", 0, 12), f("DUTY", 14), f("F_S", 15)});
    l.rw("TRISE", 0x20, 0x0002, {f("TRISE", 0, 6)});
    return l.regs();
}

// The USB device's registers (fields not given); its packet memory is the USB/CAN SRAM block.
std::vector<Register> usb() {
    Layout l(k32hw);
    for (unsigned n = 0; n < 8; ++n) l.rw(fmt::format("EP{}R", n), 4 * n, 0);
    l.rw("CNTR", 0x40, 0x0003);
    l.rw("ISTR", 0x44, 0);
    l.ro("FNR", 0x48, 0).unknown(0xC000);  // RXDM, RXDP: the D- and D+ lines
    l.rw("DADDR", 0x4C, 0);
    l.rw("BTABLE", 0x50, 0);
    return l.regs();
}

// bxCAN (fields not given): control and status, the three transmit mailboxes, the two receive
// FIFOs' output mailboxes, and the 14 filter banks of the medium-density part.
std::vector<Register> can() {
    Layout l(k32);
    l.rw("MCR", 0x000, 0x00010002);
    l.rw("MSR", 0x004, 0x00000C02);
    l.rw("TSR", 0x008, 0x1C000000);
    l.rw("RF0R", 0x00C, 0);
    l.rw("RF1R", 0x010, 0);
    l.rw("IER", 0x014, 0);
    l.rw("ESR", 0x018, 0);
    l.rw("BTR", 0x01C, 0x01230000);
    for (unsigned m = 0; m < 3; ++m) {
        const std::uint32_t at = 0x180 + 0x10 * m;
        l.rw(fmt::format("TI{}R", m), at, 0).unknown(0xFFFFFFFE);
        l.rw(fmt::format("TDT{}R", m), at + 4, 0).unknown(0xFFFF010F);
        l.rw(fmt::format("TDL{}R", m), at + 8, 0).unknown(0xFFFFFFFF);
        l.rw(fmt::format("TDH{}R", m), at + 12, 0).unknown(0xFFFFFFFF);
    }
    for (unsigned m = 0; m < 2; ++m) {
        const std::uint32_t at = 0x1B0 + 0x10 * m;
        l.ro(fmt::format("RI{}R", m), at, 0).unknown(0xFFFFFFFE);
        l.ro(fmt::format("RDT{}R", m), at + 4, 0).unknown(0xFFFFFF0F);
        l.ro(fmt::format("RDL{}R", m), at + 8, 0).unknown(0xFFFFFFFF);
        l.ro(fmt::format("RDH{}R", m), at + 12, 0).unknown(0xFFFFFFFF);
    }
    l.rw("FMR", 0x200, 0x2A1C0E01);
    l.rw("FM1R", 0x204, 0);
    l.rw("FS1R", 0x20C, 0);
    l.rw("FFA1R", 0x214, 0);
    l.rw("FA1R", 0x21C, 0);
    for (unsigned b = 0; b < 14; ++b) {
        l.rw(fmt::format("F{}R1", b), 0x240 + 8 * b, 0).unknown(0xFFFFFFFF);
        l.rw(fmt::format("F{}R2", b), 0x244 + 8 * b, 0).unknown(0xFFFFFFFF);
    }
    return l.regs();
}

// BKP: the ten data registers of the medium-density part, the RTC calibration, the tamper pin.
std::vector<Register> bkp() {
    Layout l(k32hw);
    for (unsigned n = 1; n <= 10; ++n) l.rw(fmt::format("DR{}", n), 4 * n, 0, {f("D", 0, 16)});
    l.rw("RTCCR", 0x2C, 0, {f("CAL", 0, 7), f("CCO", 7), f("ASOE", 8), f("ASOS", 9)});
    l.rw("CR", 0x30, 0, {f("TPE", 0), f("TPAL", 1)});
    l.rw("CSR", 0x34, 0, {f("CTE", 0), f("CTI", 1), f("TPIE", 2), f("TEF", 8), f("TIF", 9)});
    return l.regs();
}

std::vector<Register> pwr() {
    Layout l(k32);
    l.rw("CR", 0x00, 0,
         {f("LPDS", 0), f("PDDS", 1), f("CWUF", 2), f("CSBF", 3), f("PVDE", 4), f("PLS", 5, 3),
          f("DBP", 8)});
    l.rw("CSR", 0x04, 0, {f("WUF", 0), f("SBF", 1), f("PVDO", 2), f("EWUP", 8)});
    return l.regs();
}

std::vector<Register> afio() {
    Layout l(k32);
    l.rw("EVCR", 0x00, 0, {f("PIN", 0, 4), f("PORT", 4, 3), f("EVOE", 7)});
    l.rw("MAPR", 0x04, 0,
         {f("SPI1_REMAP", 0), f("I2C1_REMAP", 1), f("USART1_REMAP", 2), f("USART2_REMAP", 3),
          f("USART3_REMAP", 4, 2), f("TIM1_REMAP", 6, 2), f("TIM2_REMAP", 8, 2),
          f("TIM3_REMAP", 10, 2), f("TIM4_REMAP", 12), f("CAN_REMAP", 13, 2), f("PD01_REMAP", 15),
          f("TIM5CH4_IREMAP", 16), f("ADC1_ETRGINJ_REMAP", 17), f("ADC1_ETRGREG_REMAP", 18),
          f("ADC2_ETRGINJ_REMAP", 19), f("ADC2_ETRGREG_REMAP", 20), f("SWJ_CFG", 24, 3)});
    for (unsigned n = 0; n < 4; ++n) {
        l.rw(fmt::format("EXTICR{}", n + 1), 0x08 + 4 * n, 0, seq("EXTI", 4 * n, 4, 0, 4));
    }
    return l.regs();
}

// EXTI: lines 0-15 (the pins), 16 PVD, 17 RTC alarm, 18 USB wakeup.
std::vector<Register> exti() {
    constexpr unsigned kLines = 19;
    Layout l(k32);
    l.rw("IMR", 0x00, 0, seq("MR", 0, kLines, 0));
    l.rw("EMR", 0x04, 0, seq("MR", 0, kLines, 0));
    l.rw("RTSR", 0x08, 0, seq("TR", 0, kLines, 0));
    l.rw("FTSR", 0x0C, 0, seq("TR", 0, kLines, 0));
    l.rw("SWIER", 0x10, 0, seq("SWIER", 0, kLines, 0));
    l.rw("PR", 0x14, 0, seq("PR", 0, kLines, 0));
    return l.regs();
}

std::vector<Register> gpio() {
    Layout l(k32);
    Fields crl;
    Fields crh;
    for (unsigned n = 0; n < 8; ++n) {
        crl = crl + Fields{f(fmt::format("MODE{}", n), 4 * n, 2),
                           f(fmt::format("CNF{}", n), 4 * n + 2, 2)};
        crh = crh + Fields{f(fmt::format("MODE{}", n + 8), 4 * n, 2),
                           f(fmt::format("CNF{}", n + 8), 4 * n + 2, 2)};
    }
    l.rw("CRL", 0x00, 0x44444444, crl);
    l.rw("CRH", 0x04, 0x44444444, crh);
    l.ro("IDR", 0x08, 0, seq("IDR", 0, 16, 0)).unknown(0xFFFF);  // the pin levels
    l.rw("ODR", 0x0C, 0, seq("ODR", 0, 16, 0));
    l.wo("BSRR", 0x10, 0, seq("BS", 0, 16, 0) + seq("BR", 0, 16, 16));
    l.wo("BRR", 0x14, 0, seq("BR", 0, 16, 0));
    l.rw("LCKR", 0x18, 0, seq("LCK", 0, 16, 0) + Fields{f("LCKK", 16)});
    return l.regs();
}

std::vector<Register> adc() {
    Layout l(k32);
    l.rw("SR", 0x00, 0, {f("AWD", 0), f("EOC", 1), f("JEOC", 2), f("JSTRT", 3), f("STRT", 4)});
    l.rw("CR1", 0x04, 0,
         {f("AWDCH", 0, 5), f("EOCIE", 5), f("AWDIE", 6), f("JEOCIE", 7), f("SCAN", 8),
          f("AWDSGL", 9), f("JAUTO", 10), f("DISCEN", 11), f("JDISCEN", 12), f("DISCNUM", 13, 3),
          f("DUALMOD", 16, 4), f("JAWDEN", 22), f("AWDEN", 23)});
    l.rw("CR2", 0x08, 0,
         {f("ADON", 0), f("CONT", 1), f("CAL", 2), f("RSTCAL", 3), f("DMA", 8), f("ALIGN", 11),
          f("JEXTSEL", 12, 3), f("JEXTTRIG", 15), f("EXTSEL", 17, 3), f("EXTTRIG", 20),
          f("JSWSTART", 21), f("SWSTART", 22), f("TSVREFE", 23)});
    l.rw("SMPR1", 0x0C, 0, seq("SMP", 10, 8, 0, 3));
    l.rw("SMPR2", 0x10, 0, seq("SMP", 0, 10, 0, 3));
    for (unsigned n = 1; n <= 4; ++n) {
        l.rw(fmt::format("JOFR{}", n), 0x10 + 4 * n, 0, {f("JOFFSET", 0, 12)});
    }
    l.rw("HTR", 0x24, 0x0FFF, {f("HT", 0, 12)});
    l.rw("LTR", 0x28, 0, {f("LT", 0, 12)});
    l.rw("SQR1", 0x2C, 0, seq("SQ", 13, 4, 0, 5) + Fields{f("L", 20, 4)});
    l.rw("SQR2", 0x30, 0, seq("SQ", 7, 6, 0, 5));
    l.rw("SQR3", 0x34, 0, seq("SQ", 1, 6, 0, 5));
    l.rw("JSQR", 0x38, 0, seq("JSQ", 1, 4, 0, 5) + Fields{f("JL", 20, 2)});
    for (unsigned n = 1; n <= 4; ++n) {
        l.ro(fmt::format("JDR{}", n), 0x38 + 4 * n, 0, {f("JDATA", 0, 16)});
    }
    l.ro("DR", 0x4C, 0, {f("DATA", 0, 16), f("ADC2DATA", 16, 16)});
    return l.regs();
}

// DMA1: the interrupt flags of its 7 channels, then each channel's four registers, 20 bytes
// apart.
std::vector<Register> dma() {
    Layout l(k32);
    Fields isr;
    Fields ifcr;
    for (unsigned ch = 1; ch <= 7; ++ch) {
        const unsigned b = 4 * (ch - 1);
        isr =
            isr + Fields{f(fmt::format("GIF{}", ch), b), f(fmt::format("TCIF{}", ch), b + 1),
                         f(fmt::format("HTIF{}", ch), b + 2), f(fmt::format("TEIF{}", ch), b + 3)};
        ifcr = ifcr + Fields{f(fmt::format("CGIF{}", ch), b), f(fmt::format("CTCIF{}", ch), b + 1),
                             f(fmt::format("CHTIF{}", ch), b + 2),
                             f(fmt::format("CTEIF{}", ch), b + 3)};
    }
    l.ro("ISR", 0x00, 0, isr);
    l.wo("IFCR", 0x04, 0, ifcr);
    for (unsigned ch = 1; ch <= 7; ++ch) {
        const std::uint32_t at = 0x08 + 20 * (ch - 1);
        l.rw(fmt::format("CCR{}", ch), at, 0,
             {f("EN", 0), f("TCIE", 1), f("HTIE", 2), f("TEIE", 3), f("DIR", 4), f("CIRC", 5),
              f("PINC", 6), f("MINC", 7), f("PSIZE", 8, 2), f("MSIZE", 10, 2), f("PL", 12, 2),
              f("MEM2MEM", 14)});
        l.rw(fmt::format("CNDTR{}", ch), at + 4, 0, {f("NDT", 0, 16)});
        l.rw(fmt::format("CPAR{}", ch), at + 8, 0, {f("PA", 0, 32)});
        l.rw(fmt::format("CMAR{}", ch), at + 12, 0, {f("MA", 0, 32)});
    }
    return l.regs();
}

// RCC; the reset and enable bits are those of the medium-density part's blocks.
std::vector<Register> rcc() {
    Layout l(k32);
    l.rw("CR", 0x00, 0x00000083,
         {f("HSION", 0), f("HSIRDY", 1), f("HSITRIM", 3, 5), f("HSICAL", 8, 8), f("HSEON", 16),
          f("HSERDY", 17), f("HSEBYP", 18), f("CSSON", 19), f("PLLON", 24), f("PLLRDY", 25)})
        .unknown(0x0000FF00);  // HSICAL: the factory trim
    l.rw("CFGR", 0x04, 0,
         {f("SW", 0, 2), f("SWS", 2, 2), f("HPRE", 4, 4), f("PPRE1", 8, 3), f("PPRE2", 11, 3),
          f("ADCPRE", 14, 2), f("PLLSRC", 16), f("PLLXTPRE", 17), f("PLLMUL", 18, 4),
          f("USBPRE", 22), f("MCO", 24, 3)});
    l.rw("CIR", 0x08, 0,
         {f("LSIRDYF", 0), f("LSERDYF", 1), f("HSIRDYF", 2), f("HSERDYF", 3), f("PLLRDYF", 4),
          f("CSSF", 7), f("LSIRDYIE", 8), f("LSERDYIE", 9), f("HSIRDYIE", 10), f("HSERDYIE", 11),
          f("PLLRDYIE", 12), f("LSIRDYC", 16), f("LSERDYC", 17), f("HSIRDYC", 18), f("HSERDYC", 19),
          f("PLLRDYC", 20), f("CSSC", 23)});
    const auto apb2 = [](std::string_view s) {
        return Fields{f(fmt::format("AFIO{}", s), 0),   f(fmt::format("IOPA{}", s), 2),
                      f(fmt::format("IOPB{}", s), 3),   f(fmt::format("IOPC{}", s), 4),
                      f(fmt::format("IOPD{}", s), 5),   f(fmt::format("IOPE{}", s), 6),
                      f(fmt::format("ADC1{}", s), 9),   f(fmt::format("ADC2{}", s), 10),
                      f(fmt::format("TIM1{}", s), 11),  f(fmt::format("SPI1{}", s), 12),
                      f(fmt::format("USART1{}", s), 14)};
    };
    const auto apb1 = [](std::string_view s) {
        return Fields{f(fmt::format("TIM2{}", s), 0),    f(fmt::format("TIM3{}", s), 1),
                      f(fmt::format("TIM4{}", s), 2),    f(fmt::format("WWDG{}", s), 11),
                      f(fmt::format("SPI2{}", s), 14),   f(fmt::format("USART2{}", s), 17),
                      f(fmt::format("USART3{}", s), 18), f(fmt::format("I2C1{}", s), 21),
                      f(fmt::format("I2C2{}", s), 22),   f(fmt::format("USB{}", s), 23),
                      f(fmt::format("CAN{}", s), 25),    f(fmt::format("BKP{}", s), 27),
                      f(fmt::format("PWR{}", s), 28)};
    };
    l.rw("APB2RSTR", 0x0C, 0, apb2("RST"));
    l.rw("APB1RSTR", 0x10, 0, apb1("RST"));
    l.rw("AHBENR", 0x14, 0x00000014,
         {f("DMA1EN", 0), f("SRAMEN", 2), f("FLITFEN", 4), f("CRCEN", 6)});
    l.rw("APB2ENR", 0x18, 0, apb2("EN"));
    l.rw("APB1ENR", 0x1C, 0, apb1("EN"));
    l.rw("BDCR", 0x20, 0,
         {f("LSEON", 0), f("LSERDY", 1), f("LSEBYP", 2), f("RTCSEL", 8, 2), f("RTCEN", 15),
          f("BDRST", 16)});
    l.rw("CSR", 0x24, 0x0C000000,
         {f("LSION", 0), f("LSIRDY", 1), f("RMVF", 24), f("PINRSTF", 26), f("PORRSTF", 27),
          f("SFTRSTF", 28), f("IWDGRSTF", 29), f("WWDGRSTF", 30), f("LPWRRSTF", 31)});
    return l.regs();
}

std::vector<Register> flash() {
    Layout l(k32);
    l.rw("ACR", 0x00, 0x00000030,
         {f("LATENCY", 0, 3), f("HLFCYA", 3), f("PRFTBE", 4), f("PRFTBS", 5)});
    l.wo("KEYR", 0x04, 0, {f("FKEYR", 0, 32)});
    l.wo("OPTKEYR", 0x08, 0, {f("OPTKEYR", 0, 32)});
    l.rw("SR", 0x0C, 0, {f("BSY", 0), f("PGERR", 2), f("WRPRTERR", 4), f("EOP", 5)});
    l.rw("CR", 0x10, 0x00000080,
         {f("PG", 0), f("PER", 1), f("MER", 2), f("OPTPG", 4), f("OPTER", 5), f("STRT", 6),
          f("LOCK", 7), f("OPTWRE", 9), f("ERRIE", 10), f("EOPIE", 12)});
    l.wo("AR", 0x14, 0, {f("FAR", 0, 32)});
    l.ro("OBR", 0x1C, 0x03FFFFFC,
         {f("OPTERR", 0), f("RDPRT", 1), f("WDG_SW", 2), f("nRST_STOP", 3), f("nRST_STDBY", 4),
          f("Data0", 10, 8), f("Data1", 18, 8)})
        .unknown(0x03FFFFFE);  // loaded from the option bytes
    l.ro("WRPR", 0x20, 0xFFFFFFFF, {f("WRP", 0, 32)}).unknown(0xFFFFFFFF);
    return l.regs();
}

std::vector<Register> crc() {
    Layout l(k32any);
    l.rw("DR", 0x00, 0xFFFFFFFF, {f("DR", 0, 32)});
    l.rw("IDR", 0x04, 0, {f("IDR", 0, 8)});
    l.rw("CR", 0x08, 0, {f("RESET", 0)});
    return l.regs();
}

// The device electronic signature in system memory: flash size in KiB, unique device ID.
std::vector<Register> esig() {
    Layout l(k16);
    l.ro("F_SIZE", 0x0, 0x0040, {f("F_SIZE", 0, 16)});
    l.shape(k32any);
    for (unsigned n = 0; n < 3; ++n) {
        l.ro(fmt::format("U_ID{}", n), 0x8 + 4 * n, 0).unknown(0xFFFFFFFF);
    }
    return l.regs();
}

// ---- The core's private peripherals ---------------------------------------------------------

std::vector<Register> itm() {
    Layout l(k32any);
    for (unsigned n = 0; n < 32; ++n) l.rw(fmt::format("STIM{}", n), 4 * n, 0);
    l.shape(k32);
    l.rw("TER", 0xE00, 0, seq("STIMENA", 0, 32, 0));
    l.rw("TPR", 0xE40, 0, {f("PRIVMASK", 0, 4)});
    l.rw("TCR", 0xE80, 0,
         {f("ITMENA", 0), f("TSENA", 1), f("SYNCENA", 2), f("DWTENA", 3), f("SWOENA", 4),
          f("TSPrescale", 8, 2), f("ATBID", 16, 7), f("BUSY", 23)});
    l.wo("LAR", 0xFB0, 0);
    l.ro("LSR", 0xFB4, 0x00000003, {f("Present", 0), f("Access", 1), f("ByteAcc", 2)});
    return l.regs();
}

std::vector<Register> dwt() {
    Layout l(k32);
    l.rw("CTRL", 0x000, 0x40000000,
         {f("CYCCNTENA", 0), f("POSTPRESET", 1, 4), f("POSTINIT", 5, 4), f("CYCTAP", 9),
          f("SYNCTAP", 10, 2), f("PCSAMPLENA", 12), f("EXCTRCENA", 16), f("CPIEVTENA", 17),
          f("EXCEVTENA", 18), f("SLEEPEVTENA", 19), f("LSUEVTENA", 20), f("FOLDEVTENA", 21),
          f("CYCEVTENA", 22), f("NUMCOMP", 28, 4)});
    l.rw("CYCCNT", 0x004, 0, {f("CYCCNT", 0, 32)});
    l.rw("CPICNT", 0x008, 0, {f("CPICNT", 0, 8)});
    l.rw("EXCCNT", 0x00C, 0, {f("EXCCNT", 0, 8)});
    l.rw("SLEEPCNT", 0x010, 0, {f("SLEEPCNT", 0, 8)});
    l.rw("LSUCNT", 0x014, 0, {f("LSUCNT", 0, 8)});
    l.rw("FOLDCNT", 0x018, 0, {f("FOLDCNT", 0, 8)});
    l.ro("PCSR", 0x01C, 0).unknown(0xFFFFFFFF);
    for (unsigned n = 0; n < 4; ++n) {
        const std::uint32_t at = 0x020 + 0x10 * n;
        l.rw(fmt::format("COMP{}", n), at, 0).unknown(0xFFFFFFFF);
        l.rw(fmt::format("MASK{}", n), at + 4, 0, {f("MASK", 0, 4)}).unknown(0xF);
        l.rw(fmt::format("FUNCTION{}", n), at + 8, 0,
             {f("FUNCTION", 0, 4), f("EMITRANGE", 5), f("CYCMATCH", 7), f("DATAVMATCH", 8),
              f("LNK1ENA", 9), f("DATAVSIZE", 10, 2), f("DATAVADDR0", 12, 4),
              f("DATAVADDR1", 16, 4), f("MATCHED", 24)});
    }
    return l.regs();
}

// The flash patch and breakpoint unit: six instruction comparators and two literal ones.
std::vector<Register> fpb() {
    Layout l(k32);
    l.rw("CTRL", 0x000, 0x00000260,
         {f("ENABLE", 0), f("KEY", 1), f("NUM_CODE1", 4, 4), f("NUM_LIT", 8, 4),
          f("NUM_CODE2", 12, 2)});
    l.rw("REMAP", 0x004, 0, {f("REMAP", 5, 24)}).unknown(0x1FFFFFE0);
    for (unsigned n = 0; n < 8; ++n) {
        l.rw(fmt::format("COMP{}", n), 0x008 + 4 * n, 0,
             {f("ENABLE", 0), f("COMP", 2, 27), f("REPLACE", 30, 2)});
    }
    return l.regs();
}

// ICTR and ACTLR: the system control space's registers outside the SCB.
std::vector<Register> scnscb() {
    Layout l(k32);
    l.ro("ICTR", 0x4, 0x00000001, {f("INTLINESNUM", 0, 4)});
    l.rw("ACTLR", 0x8, 0, {f("DISMCYCINT", 0), f("DISDEFWBUF", 1), f("DISFOLD", 2)});
    return l.regs();
}

std::vector<Register> systick() {
    Layout l(k32);
    l.rw("CSR", 0x0, 0, {f("ENABLE", 0), f("TICKINT", 1), f("CLKSOURCE", 2), f("COUNTFLAG", 16)});
    l.rw("RVR", 0x4, 0, {f("RELOAD", 0, 24)}).unknown(0x00FFFFFF);
    l.rw("CVR", 0x8, 0, {f("CURRENT", 0, 24)}).unknown(0x00FFFFFF);
    // TENMS: 9000 ticks of the HCLK/8 reference make 1 ms at 72 MHz.
    l.ro("CALIB", 0xC, 0x00002328, {f("TENMS", 0, 24), f("SKEW", 30), f("NOREF", 31)});
    return l.regs();
}

// The NVIC's registers for the 43 interrupts of the part: two words of each bit array, eleven
// priority words (implemented: the top four bits of each byte).
std::vector<Register> nvic() {
    Layout l(k32);
    const struct {
        const char* name;
        std::uint32_t at;
    } arrays[] = {{"ISER", 0x000}, {"ICER", 0x080}, {"ISPR", 0x100}, {"ICPR", 0x180}};
    for (const auto& a : arrays) {
        for (unsigned w = 0; w < 2; ++w) {
            l.rw(fmt::format("{}{}", a.name, w), a.at + 4 * w, 0, irq_bits(w));
        }
    }
    for (unsigned w = 0; w < 2; ++w) l.ro(fmt::format("IABR{}", w), 0x200 + 4 * w, 0, irq_bits(w));
    l.shape(k32any);
    const auto words = static_cast<unsigned>((irq_names().size() + 3) / 4);
    for (unsigned w = 0; w < words; ++w) {
        l.rw(fmt::format("IPR{}", w), 0x300 + 4 * w, 0, irq_priorities(w));
    }
    return l.regs();
}

std::vector<Register> scb() {
    Layout l(k32);
    l.ro("CPUID", 0x00, 0x411FC231,
         {f("Revision", 0, 4), f("PartNo", 4, 12), f("Constant", 16, 4), f("Variant", 20, 4),
          f("Implementer", 24, 8)});
    l.rw("ICSR", 0x04, 0,
         {f("VECTACTIVE", 0, 9), f("RETTOBASE", 11), f("VECTPENDING", 12, 10), f("ISRPENDING", 22),
          f("ISRPREEMPT", 23), f("PENDSTCLR", 25), f("PENDSTSET", 26), f("PENDSVCLR", 27),
          f("PENDSVSET", 28), f("NMIPENDSET", 31)})
        .unknown(1u << 11);  // RETTOBASE: unknown in Thread mode
    l.rw("VTOR", 0x08, 0, {f("TBLOFF", 7, 22), f("TBLBASE", 29)});
    l.rw("AIRCR", 0x0C, 0xFA050000,
         {f("VECTRESET", 0), f("VECTCLRACTIVE", 1), f("SYSRESETREQ", 2), f("PRIGROUP", 8, 3),
          f("ENDIANNESS", 15), f("VECTKEY", 16, 16)});
    l.rw("SCR", 0x10, 0, {f("SLEEPONEXIT", 1), f("SLEEPDEEP", 2), f("SEVONPEND", 4)});
    l.rw("CCR", 0x14, 0,
         {f("NONBASETHRDENA", 0), f("USERSETMPEND", 1), f("UNALIGN_TRP", 3), f("DIV_0_TRP", 4),
          f("BFHFNMIGN", 8), f("STKALIGN", 9)});
    l.shape(k32any);
    l.rw("SHPR1", 0x18, 0, {f("PRI_4", 0, 8), f("PRI_5", 8, 8), f("PRI_6", 16, 8)});
    l.rw("SHPR2", 0x1C, 0, {f("PRI_11", 24, 8)});
    l.rw("SHPR3", 0x20, 0, {f("PRI_14", 16, 8), f("PRI_15", 24, 8)});
    l.shape(k32);
    l.rw("SHCSR", 0x24, 0,
         {f("MEMFAULTACT", 0), f("BUSFAULTACT", 1), f("USGFAULTACT", 3), f("SVCALLACT", 7),
          f("MONITORACT", 8), f("PENDSVACT", 10), f("SYSTICKACT", 11), f("USGFAULTPENDED", 12),
          f("MEMFAULTPENDED", 13), f("BUSFAULTPENDED", 14), f("SVCALLPENDED", 15),
          f("MEMFAULTENA", 16), f("BUSFAULTENA", 17), f("USGFAULTENA", 18)});
    l.shape(k32any);
    l.rw("CFSR", 0x28, 0,
         {f("IACCVIOL", 0), f("DACCVIOL", 1), f("MUNSTKERR", 3), f("MSTKERR", 4), f("MMARVALID", 7),
          f("IBUSERR", 8), f("PRECISERR", 9), f("IMPRECISERR", 10), f("UNSTKERR", 11),
          f("STKERR", 12), f("BFARVALID", 15), f("UNDEFINSTR", 16), f("INVSTATE", 17),
          f("INVPC", 18), f("NOCP", 19), f("UNALIGNED", 24), f("DIVBYZERO", 25)});
    l.shape(k32);
    l.rw("HFSR", 0x2C, 0, {f("VECTTBL", 1), f("FORCED", 30), f("DEBUGEVT", 31)});
    l.rw("DFSR", 0x30, 0,
         {f("HALTED", 0), f("BKPT", 1), f("DWTTRAP", 2), f("VCATCH", 3), f("EXTERNAL", 4)});
    l.rw("MMFAR", 0x34, 0, {f("ADDRESS", 0, 32)}).unknown(0xFFFFFFFF);
    l.rw("BFAR", 0x38, 0, {f("ADDRESS", 0, 32)}).unknown(0xFFFFFFFF);
    l.rw("AFSR", 0x3C, 0);
    // The feature registers, as the Cortex-M3 r1p1 reports them.
    const struct {
        const char* name;
        std::uint32_t value;
    } ids[] = {{"ID_PFR0", 0x00000030},  {"ID_PFR1", 0x00000200},  {"ID_DFR0", 0x00100000},
               {"ID_AFR0", 0x00000000},  {"ID_MMFR0", 0x00000030}, {"ID_MMFR1", 0x00000000},
               {"ID_MMFR2", 0x00000000}, {"ID_MMFR3", 0x00000000}, {"ID_ISAR0", 0x01141110},
               {"ID_ISAR1", 0x02111000}, {"ID_ISAR2", 0x21112231}, {"ID_ISAR3", 0x01111110},
               {"ID_ISAR4", 0x01310102}};
    std::uint32_t at = 0x40;
    for (const auto& id : ids) {
        l.ro(id.name, at, id.value);
        at += 4;
    }
    return l.regs();
}

// The medium-density part has no MPU: MPU_TYPE reads 0 (no regions).
std::vector<Register> mpu() {
    Layout l(k32);
    l.ro("TYPE", 0x0, 0, {f("SEPARATE", 0), f("DREGION", 8, 8), f("IREGION", 16, 8)});
    return l.regs();
}

std::vector<Register> dcb() {
    Layout l(k32);
    l.rw("DHCSR", 0x0, 0,
         {f("C_DEBUGEN", 0), f("C_HALT", 1), f("C_STEP", 2), f("C_MASKINTS", 3),
          f("C_SNAPSTALL", 5), f("S_REGRDY", 16), f("S_HALT", 17), f("S_SLEEP", 18),
          f("S_LOCKUP", 19), f("S_RETIRE_ST", 24), f("S_RESET_ST", 25)});
    l.wo("DCRSR", 0x4, 0, {f("REGSEL", 0, 5), f("REGWnR", 16)});
    l.rw("DCRDR", 0x8, 0, {f("DBGTMP", 0, 32)}).unknown(0xFFFFFFFF);
    l.rw(
        "DEMCR", 0xC, 0,
        {f("VC_CORERESET", 0), f("VC_MMERR", 4), f("VC_NOCPERR", 5), f("VC_CHKERR", 6),
         f("VC_STATERR", 7), f("VC_BUSERR", 8), f("VC_INTERR", 9), f("VC_HARDERR", 10),
         f("MON_EN", 16), f("MON_PEND", 17), f("MON_STEP", 18), f("MON_REQ", 19), f("TRCENA", 24)});
    return l.regs();
}

std::vector<Register> stir() {
    Layout l(k32);
    l.wo("STIR", 0x0, 0, {f("INTID", 0, 9)});
    return l.regs();
}

std::vector<Register> tpiu() {
    Layout l(k32);
    l.ro("SSPSR", 0x000, 0).unknown(0xFFFFFFFF);
    l.rw("CSPSR", 0x004, 0x00000001);
    l.rw("ACPR", 0x010, 0, {f("PRESCALER", 0, 13)});
    l.rw("SPPR", 0x0F0, 0x00000001, {f("TXMODE", 0, 2)});
    l.ro("FFSR", 0x300, 0x00000008,
         {f("FlInProg", 0), f("FtStopped", 1), f("TCPresent", 2), f("FtNonStop", 3)});
    l.rw("FFCR", 0x304, 0x00000102, {f("EnFCont", 1), f("TrigIn", 8)});
    l.ro("TYPE", 0xFC8, 0).unknown(0xFFFFFFFF);
    return l.regs();
}

// DBGMCU: DEV_ID 0x410 names the medium-density line; REV_ID is the silicon revision.
std::vector<Register> dbgmcu() {
    Layout l(k32);
    l.ro("IDCODE", 0x0, 0x00000410, {f("DEV_ID", 0, 12), f("REV_ID", 16, 16)}).unknown(0xFFFF0000);
    l.rw("CR", 0x4, 0,
         {f("DBG_SLEEP", 0), f("DBG_STOP", 1), f("DBG_STANDBY", 2), f("TRACE_IOEN", 5),
          f("TRACE_MODE", 6, 2), f("DBG_IWDG_STOP", 8), f("DBG_WWDG_STOP", 9),
          f("DBG_TIM1_STOP", 10), f("DBG_TIM2_STOP", 11), f("DBG_TIM3_STOP", 12),
          f("DBG_TIM4_STOP", 13), f("DBG_CAN1_STOP", 14), f("DBG_I2C1_SMBUS_TIMEOUT", 15),
          f("DBG_I2C2_SMBUS_TIMEOUT", 16)});
    return l.regs();
}

// ---- The map ----------------------------------------------------------------------------------

void place(std::vector<Block>& out, std::string name, std::uint32_t base, std::uint32_t size,
           std::vector<Register> regs = {}, std::string_view prefix = {}) {
    const std::string p = prefix.empty() ? name : std::string(prefix);
    for (Register& r : regs) r.name = fmt::format("{}_{}", p, r.short_name);
    out.push_back(Block{std::move(name), base, size, std::move(regs)});
}

std::vector<Block> build() {
    constexpr std::uint32_t k1K = 0x400;
    std::vector<Block> b;
    // APB1
    const auto gp_timer = timer(false);
    place(b, "TIM2", 0x40000000, k1K, gp_timer);
    place(b, "TIM3", 0x40000400, k1K, gp_timer);
    place(b, "TIM4", 0x40000800, k1K, gp_timer);
    place(b, "RTC", 0x40002800, k1K, rtc());
    place(b, "WWDG", 0x40002C00, k1K, wwdg());
    place(b, "IWDG", 0x40003000, k1K, iwdg());
    const auto spi_regs = spi();
    place(b, "SPI2", 0x40003800, k1K, spi_regs);
    const auto usart_regs = usart();
    place(b, "USART2", 0x40004400, k1K, usart_regs);
    place(b, "USART3", 0x40004800, k1K, usart_regs);
    const auto i2c_regs = i2c();
    place(b, "I2C1", 0x40005400, k1K, i2c_regs);
    place(b, "I2C2", 0x40005800, k1K, i2c_regs);
    place(b, "USB", 0x40005C00, k1K, usb());
    place(b, "USB_CAN_SRAM", 0x40006000, k1K);  // 512 bytes, 16 bits per 32-bit word
    place(b, "CAN", 0x40006400, k1K, can());
    place(b, "BKP", 0x40006C00, k1K, bkp());
    place(b, "PWR", 0x40007000, k1K, pwr());
    // APB2
    place(b, "AFIO", 0x40010000, k1K, afio());
    place(b, "EXTI", 0x40010400, k1K, exti());
    const auto gpio_regs = gpio();
    for (unsigned p = 0; p < 5; ++p) {
        place(b, fmt::format("GPIO{}", static_cast<char>('A' + p)), 0x40010800 + k1K * p, k1K,
              gpio_regs);
    }
    const auto adc_regs = adc();
    place(b, "ADC1", 0x40012400, k1K, adc_regs);
    place(b, "ADC2", 0x40012800, k1K, adc_regs);
    place(b, "TIM1", 0x40012C00, k1K, timer(true));
    place(b, "SPI1", 0x40013000, k1K, spi_regs);
    place(b, "USART1", 0x40013800, k1K, usart_regs);
    // AHB
    place(b, "DMA1", 0x40020000, k1K, dma());
    place(b, "RCC", 0x40021000, k1K, rcc());
    place(b, "FLASH", 0x40022000, k1K, flash());
    place(b, "CRC", 0x40023000, k1K, crc());
    // System memory
    place(b, "ESIG", 0x1FFFF7E0, 0x14, esig());
    // The core's private peripheral bus
    place(b, "ITM", 0xE0000000, 0x1000, itm());
    place(b, "DWT", 0xE0001000, 0x1000, dwt());
    place(b, "FPB", 0xE0002000, 0x1000, fpb(), "FP");
    place(b, "SCnSCB", 0xE000E000, 0x10, scnscb(), "SCB");
    place(b, "SYST", 0xE000E010, 0x10, systick());
    place(b, "NVIC", 0xE000E100, 0x400, nvic());
    place(b, "SCB", 0xE000ED00, 0x90, scb());
    place(b, "MPU", 0xE000ED90, 0x60, mpu());
    place(b, "DCB", 0xE000EDF0, 0x10, dcb());
    place(b, "STIR", 0xE000EF00, 0x4, stir(), "NVIC");
    place(b, "TPIU", 0xE0040000, 0x1000, tpiu());
    place(b, "DBGMCU", 0xE0042000, 0x8, dbgmcu());
    std::sort(b.begin(), b.end(), [](const Block& x, const Block& y) { return x.base < y.base; });
    return b;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

bool applies(const Register& r, const Field& fd, std::uint32_t value) {
    if (fd.mode_field < 0) return true;
    const auto sel = static_cast<std::size_t>(fd.mode_field);
    return sel < r.fields.size() && (r.fields[sel].of(value) != 0) == fd.when_nonzero;
}

}  // namespace

const std::vector<Block>& blocks() {
    static const std::vector<Block> table = build();
    return table;
}

std::optional<Location> find(std::uint32_t addr) {
    for (const Block& b : blocks()) {
        if (!b.contains(addr)) continue;
        for (const Register& r : b.regs) {
            if (addr - b.address(r) < r.width) return Location{&b, &r};
        }
        return Location{&b, nullptr};
    }
    return std::nullopt;
}

const Block* find_block(std::string_view name) {
    for (const Block& b : blocks()) {
        if (same_name(b.name, name)) return &b;
    }
    return nullptr;
}

const Register* find_register(std::string_view name, const Block** block) {
    for (const Block& b : blocks()) {
        for (const Register& r : b.regs) {
            if (same_name(r.name, name)) {
                if (block != nullptr) *block = &b;
                return &r;
            }
        }
    }
    return nullptr;
}

std::string decode_fields(const Register& r, std::uint32_t value) {
    std::string out;
    for (const Field& fd : r.fields) {
        if (!applies(r, fd, value)) continue;
        if (!out.empty()) out += ' ';
        const std::uint32_t v = fd.of(value);
        out +=
            fd.width <= 16 ? fmt::format("{}={}", fd.name, v) : fmt::format("{}={:#x}", fd.name, v);
    }
    return out;
}

std::string format_block(const Block& b, const RegisterReader& read) {
    std::size_t w = 0;
    for (const Register& r : b.regs) w = std::max(w, r.name.size());
    std::string out;
    for (const Register& r : b.regs) {
        if (r.access == Access::WriteOnly) {
            out += fmt::format("{:<{}}  (write-only)\n", r.name, w);
            continue;
        }
        const auto v = read(b, r);
        if (!v) {
            out += fmt::format("{:<{}}  (not modelled)\n", r.name, w);
            continue;
        }
        const std::string fields = decode_fields(r, *v);
        out += fmt::format("{:<{}}  0x{:08X}{}{}\n", r.name, w, *v, fields.empty() ? "" : "  ",
                           fields);
    }
    return out;
}

}  // namespace chip::regmap
