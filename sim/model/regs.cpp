// The register map of the modelled blocks, under the chip manual's names, with the one access
// width each register allows and the RCC enable bit that clocks its block.
#include <fmt/format.h>

#include <algorithm>

#include "chip_impl.h"

namespace chip {
namespace {

struct Builder {
    RegMap m;

    void block(std::uint32_t base, std::uint32_t size, const char* name) {
        m.blocks.push_back({base, size, name});
    }

    std::array<std::int16_t, 1024>& page_of(std::uint32_t addr) {
        std::int8_t* slot = nullptr;
        if (addr - 0x40000000u < 0x24000u) {
            slot = &m.periph_page[(addr - 0x40000000u) >> 10];
        } else {
            slot = &m.core_page[(addr - 0xE000E000u) >> 10];
        }
        if (*slot < 0) {
            *slot = static_cast<std::int8_t>(m.pages.size());
            m.pages.emplace_back();
            m.pages.back().fill(-1);
        }
        return m.pages[static_cast<unsigned>(*slot)];
    }

    void add(std::uint32_t addr, unsigned size, Kind kind, std::string name, unsigned unit = 0,
             unsigned sub = 0, Gate gate = Gate::None, unsigned gate_bit = 0,
             const char* gate_name = "") {
        const auto index = static_cast<std::int16_t>(m.regs.size());
        m.regs.push_back({addr, static_cast<std::uint8_t>(size), kind,
                          static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(sub), gate,
                          static_cast<std::uint8_t>(gate_bit), gate_name, std::move(name)});
        for (unsigned i = 0; i < size; ++i) page_of(addr + i)[(addr + i) & 0x3FFu] = index;
    }
};

RegMap build() {
    Builder b;
    b.m.periph_page.fill(-1);
    b.m.core_page.fill(-1);

    constexpr std::uint32_t rcc = 0x40021000;
    b.block(rcc, 0x400, "RCC");
    b.add(rcc + 0x00, 4, Kind::RccCr, "RCC_CR");
    b.add(rcc + 0x04, 4, Kind::RccCfgr, "RCC_CFGR");
    b.add(rcc + 0x08, 4, Kind::RccCir, "RCC_CIR");
    b.add(rcc + 0x18, 4, Kind::RccApb2enr, "RCC_APB2ENR");
    b.add(rcc + 0x1C, 4, Kind::RccApb1enr, "RCC_APB1ENR");

    b.block(0x40022000, 0x400, "FLASH");
    b.add(0x40022000, 4, Kind::FlashAcr, "FLASH_ACR");

    static constexpr const char* kPortEn[5] = {"IOPAEN", "IOPBEN", "IOPCEN", "IOPDEN", "IOPEEN"};
    static constexpr const char* kPortName[5] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE"};
    for (unsigned p = 0; p < 5; ++p) {
        const std::uint32_t base = 0x40010800 + 0x400 * p;
        const std::string n = kPortName[p];
        b.block(base, 0x400, kPortName[p]);
        const auto g = [&](std::uint32_t off, Kind k, const char* reg) {
            b.add(base + off, 4, k, fmt::format("{}_{}", n, reg), p, 0, Gate::Apb2, 2 + p,
                  kPortEn[p]);
        };
        g(0x00, Kind::GpioCrl, "CRL");
        g(0x04, Kind::GpioCrh, "CRH");
        g(0x08, Kind::GpioIdr, "IDR");
        g(0x0C, Kind::GpioOdr, "ODR");
        g(0x10, Kind::GpioBsrr, "BSRR");
        g(0x14, Kind::GpioBrr, "BRR");
        g(0x18, Kind::GpioLckr, "LCKR");
    }

    struct TimDef {
        std::uint32_t base;
        Gate gate;
        unsigned bit;
        const char* en;
        const char* name;
    };
    static constexpr TimDef kTim[4] = {
        {0x40012C00, Gate::Apb2, 11, "TIM1EN", "TIM1"},
        {0x40000000, Gate::Apb1, 0, "TIM2EN", "TIM2"},
        {0x40000400, Gate::Apb1, 1, "TIM3EN", "TIM3"},
        {0x40000800, Gate::Apb1, 2, "TIM4EN", "TIM4"},
    };
    for (unsigned t = 0; t < 4; ++t) {
        const TimDef& d = kTim[t];
        const std::string n = d.name;
        b.block(d.base, 0x400, d.name);
        const auto r = [&](std::uint32_t off, Kind k, const std::string& reg, unsigned sub = 0) {
            b.add(d.base + off, 2, k, fmt::format("{}_{}", n, reg), t, sub, d.gate, d.bit, d.en);
        };
        r(0x00, Kind::TimCr1, "CR1");
        r(0x0C, Kind::TimDier, "DIER");
        r(0x10, Kind::TimSr, "SR");
        r(0x14, Kind::TimEgr, "EGR");
        r(0x18, Kind::TimCcmr1, "CCMR1");
        r(0x1C, Kind::TimCcmr2, "CCMR2");
        r(0x20, Kind::TimCcer, "CCER");
        r(0x24, Kind::TimCnt, "CNT");
        r(0x28, Kind::TimPsc, "PSC");
        r(0x2C, Kind::TimArr, "ARR");
        for (unsigned c = 0; c < 4; ++c) {
            r(0x34 + 4 * c, Kind::TimCcr, fmt::format("CCR{}", c + 1), c);
        }
        if (t == 0) r(0x44, Kind::TimBdtr, "BDTR");
    }

    b.block(0xE000E100, 0x400, "NVIC");
    static constexpr struct {
        std::uint32_t base;
        Kind kind;
        const char* name;
    } kNvic[5] = {
        {0xE000E100, Kind::NvicIser, "NVIC_ISER"}, {0xE000E180, Kind::NvicIcer, "NVIC_ICER"},
        {0xE000E200, Kind::NvicIspr, "NVIC_ISPR"}, {0xE000E280, Kind::NvicIcpr, "NVIC_ICPR"},
        {0xE000E300, Kind::NvicIabr, "NVIC_IABR"},
    };
    for (const auto& d : kNvic) {
        for (unsigned w = 0; w < 2; ++w) {
            b.add(d.base + 4 * w, 4, d.kind, fmt::format("{}{}", d.name, w), 0, w);
        }
    }
    for (unsigned n = 0; n < kIrqCount; ++n) {
        b.add(0xE000E400 + n, 1, Kind::NvicIpr, fmt::format("NVIC_IPR{}", n), 0, n);
    }

    b.block(0xE000ED00, 0x90, "SCB");
    b.add(0xE000ED0C, 4, Kind::ScbAircr, "SCB_AIRCR");
    b.add(0xE000ED24, 4, Kind::ScbShcsr, "SCB_SHCSR");
    return std::move(b.m);
}

}  // namespace

const Block* RegMap::block_of(std::uint32_t addr) const {
    const auto it = std::find_if(blocks.begin(), blocks.end(),
                                 [addr](const Block& b) { return addr - b.base < b.size; });
    return it == blocks.end() ? nullptr : &*it;
}

const RegMap& regmap() {
    static const RegMap m = build();
    return m;
}

}  // namespace chip
