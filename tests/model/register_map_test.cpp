// The register description of the part: lookups by address and by name, the table's own rules
// (registers inside their block, aligned, apart; fields inside their register, apart), values
// the reference manual gives, and agreement with the model on every register the model has.
#include "register_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model_fixture.h"

namespace rm = chip::regmap;

namespace {

TEST(RegisterMap, lookups_by_address_and_by_name_agree) {
    struct Case {
        std::uint32_t addr;
        const char* block;
        const char* reg;
    };
    const Case cases[] = {
        {0x40005414, "I2C1", "I2C1_SR1"},      {0x40020008, "DMA1", "DMA1_CCR1"},
        {0x40020080, "DMA1", "DMA1_CCR7"},     {0x40000810, "TIM4", "TIM4_SR"},
        {0x40000811, "TIM4", "TIM4_SR"},       {0x40012C44, "TIM1", "TIM1_BDTR"},
        {0x40021018, "RCC", "RCC_APB2ENR"},    {0x4001180C, "GPIOE", "GPIOE_ODR"},
        {0x4001384B, "USART1", nullptr},       {0x40013800, "USART1", "USART1_SR"},
        {0xE000E100, "NVIC", "NVIC_ISER0"},    {0xE000E41C, "NVIC", "NVIC_IPR7"},
        {0xE000ED0C, "SCB", "SCB_AIRCR"},      {0xE000E018, "SYST", "SYST_CVR"},
        {0xE000EDFC, "DCB", "DCB_DEMCR"},      {0xE0001004, "DWT", "DWT_CYCCNT"},
        {0xE000EF00, "STIR", "NVIC_STIR"},     {0xE0042000, "DBGMCU", "DBGMCU_IDCODE"},
        {0x40006C28, "BKP", "BKP_DR10"},       {0x40002C08, "WWDG", "WWDG_SR"},
        {0x4002300A, "CRC", "CRC_CR"},         {0x1FFFF7E0, "ESIG", "ESIG_F_SIZE"},
        {0x40006000, "USB_CAN_SRAM", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr);
        const auto at = rm::find(c.addr);
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->block->name, c.block);
        EXPECT_EQ(at->block, rm::find_block(c.block));
        if (c.reg == nullptr) {
            EXPECT_EQ(at->reg, nullptr);
            continue;
        }
        ASSERT_NE(at->reg, nullptr);
        EXPECT_EQ(at->reg->name, c.reg);
        const rm::Block* b = nullptr;
        EXPECT_EQ(rm::find_register(c.reg, &b), at->reg);
        EXPECT_EQ(b, at->block);
    }
    EXPECT_FALSE(rm::find(0x40007400));  // DAC: not on this part
    EXPECT_FALSE(rm::find(0x40013C00));  // ADC3, TIM8: high density only
    EXPECT_FALSE(rm::find(0x20000000));  // RAM: no register block
    EXPECT_EQ(rm::find_block("tim4"), rm::find_block("TIM4"));
    EXPECT_EQ(rm::find_block("TIM5"), nullptr);
    EXPECT_EQ(rm::find_register("tim4_arr"), rm::find_register("TIM4_ARR"));
    EXPECT_EQ(rm::find_register("TIM4_BDTR"), nullptr);  // advanced timer only
}

TEST(RegisterMap, blocks_registers_and_fields_keep_apart_and_within_their_bounds) {
    std::set<std::string> names;
    const rm::Block* prev = nullptr;
    for (const rm::Block& b : rm::blocks()) {
        SCOPED_TRACE(b.name);
        EXPECT_TRUE(names.insert(b.name).second) << "block name twice";
        if (prev != nullptr) {
            EXPECT_GE(b.base, std::uint64_t{prev->base} + prev->size) << "overlaps " << prev->name;
        }
        prev = &b;
        EXPECT_EQ(b.base % 4, 0u);
        std::uint32_t next_free = 0;
        for (const rm::Register& r : b.regs) {
            SCOPED_TRACE(r.name);
            EXPECT_TRUE(r.width == 2 || r.width == 4);
            EXPECT_EQ(r.offset % r.width, 0u) << "misaligned";
            EXPECT_GE(r.offset, next_free) << "overlaps the register before it";
            EXPECT_LE(r.offset + r.width, b.size) << "outside its block";
            next_free = r.offset + r.width;
            EXPECT_NE(r.widths & r.width, 0) << "its own width is not an access width";
            const std::uint64_t width_mask = (std::uint64_t{1} << (8 * r.width)) - 1;
            EXPECT_EQ(r.reset & ~width_mask, 0u);
            EXPECT_EQ(r.reset_unknown & ~width_mask, 0u);
            for (std::size_t i = 0; i < r.fields.size(); ++i) {
                const rm::Field& fi = r.fields[i];
                SCOPED_TRACE(fi.name);
                EXPECT_GE(fi.width, 1);
                EXPECT_LE(fi.lsb + fi.width, 8 * r.width) << "outside the register";
                if (fi.mode_field >= 0) {
                    ASSERT_LT(static_cast<std::size_t>(fi.mode_field), r.fields.size());
                    EXPECT_EQ(r.fields[fi.mode_field].mode_field, -1);
                }
                for (std::size_t j = 0; j < i; ++j) {
                    const rm::Field& fj = r.fields[j];
                    EXPECT_NE(fi.name, fj.name) << "field name twice";
                    // Fields over the same bits only in exclusive modes of one channel.
                    const bool exclusive = fi.mode_field >= 0 && fi.mode_field == fj.mode_field &&
                                           fi.when_nonzero != fj.when_nonzero;
                    if (!exclusive) {
                        EXPECT_EQ(fi.mask() & fj.mask(), 0u) << "overlaps " << fj.name;
                    }
                }
            }
        }
    }
    // Register names are unique across the part.
    std::set<std::string> regs;
    for (const rm::Block& b : rm::blocks()) {
        for (const rm::Register& r : b.regs) EXPECT_TRUE(regs.insert(r.name).second) << r.name;
    }
    // Every block the reference manual lists for the medium-density part is there.
    for (const char* name :
         {"TIM2",   "TIM3",  "TIM4",  "RTC",   "WWDG",  "IWDG", "SPI2",         "USART2", "USART3",
          "I2C1",   "I2C2",  "USB",   "CAN",   "BKP",   "PWR",  "USB_CAN_SRAM", "AFIO",   "EXTI",
          "GPIOA",  "GPIOB", "GPIOC", "GPIOD", "GPIOE", "ADC1", "ADC2",         "TIM1",   "SPI1",
          "USART1", "DMA1",  "RCC",   "FLASH", "CRC",   "NVIC", "SCB",          "SYST",   "MPU",
          "DWT",    "ITM",   "DCB",   "TPIU",  "DBGMCU"}) {
        EXPECT_NE(rm::find_block(name), nullptr) << name;
    }
}

TEST(RegisterMap, values_and_fields_the_reference_manual_gives) {
    struct Case {
        const char* reg;
        std::uint32_t addr, reset, unknown;
        unsigned width;
    };
    const Case cases[] = {
        {"RCC_CR", 0x40021000, 0x00000083, 0x0000FF00, 4},
        {"RCC_AHBENR", 0x40021014, 0x00000014, 0, 4},
        {"GPIOC_CRL", 0x40011000, 0x44444444, 0, 4},
        {"GPIOA_CRH", 0x40010804, 0x44444444, 0, 4},
        {"TIM2_ARR", 0x4000002C, 0xFFFF, 0, 2},
        {"TIM1_ARR", 0x40012C2C, 0xFFFF, 0, 2},
        {"USART2_SR", 0x40004400, 0x00C0, 0, 4},
        {"I2C1_SR1", 0x40005414, 0, 0, 2},
        {"I2C2_TRISE", 0x40005820, 0x0002, 0, 2},
        {"SPI1_SR", 0x40013008, 0x0002, 0, 2},
        {"DMA1_CCR1", 0x40020008, 0, 0, 4},
        {"FLASH_CR", 0x40022010, 0x00000080, 0, 4},
        {"RTC_CRL", 0x40002804, 0x0020, 0, 2},
        {"IWDG_RLR", 0x40003008, 0x0FFF, 0, 4},
        {"ADC1_HTR", 0x40012424, 0x0FFF, 0, 4},
        {"CRC_DR", 0x40023000, 0xFFFFFFFF, 0, 4},
        {"RCC_CSR", 0x40021024, 0x0C000000, 0, 4},
        {"SCB_CPUID", 0xE000ED00, 0x411FC231, 0, 4},
        {"DWT_CTRL", 0xE0001000, 0x40000000, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        const rm::Block* b = nullptr;
        const rm::Register* r = rm::find_register(c.reg, &b);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(b->address(*r), c.addr);
        EXPECT_EQ(r->reset, c.reset);
        EXPECT_EQ(r->reset_unknown, c.unknown);
        EXPECT_EQ(r->width, c.width);
    }
    // TIMx_SR, bit by bit.
    const rm::Register* sr = rm::find_register("TIM3_SR");
    ASSERT_NE(sr, nullptr);
    std::string bits;
    for (const rm::Field& fd : sr->fields) bits += fmt::format("{}:{} ", fd.name, fd.lsb);
    EXPECT_EQ(bits,
              "UIF:0 CC1IF:1 CC2IF:2 CC3IF:3 CC4IF:4 TIF:6 CC1OF:9 CC2OF:10 CC3OF:11 CC4OF:12 ");
}

TEST(RegisterMap, values_decode_into_their_fields) {
    const auto decode = [](const char* reg, std::uint32_t v) {
        const rm::Register* r = rm::find_register(reg);
        return r ? rm::decode_fields(*r, v) : std::string("no ") + reg;
    };
    EXPECT_EQ(decode("TIM4_SR", 0x1F),
              "UIF=1 CC1IF=1 CC2IF=1 CC3IF=1 CC4IF=1 TIF=0 CC1OF=0 CC2OF=0 CC3OF=0 CC4OF=0");
    EXPECT_EQ(decode("TIM4_PSC", 109), "PSC=109");
    // CCMR1: channel 1 in PWM mode 1 with preload (output), channel 2 capturing TI2 (input).
    EXPECT_EQ(decode("TIM2_CCMR1", 0x3168),
              "CC1S=0 OC1FE=0 OC1PE=1 OC1M=6 OC1CE=0 CC2S=1 IC2PSC=0 IC2F=3");
    EXPECT_EQ(decode("DMA1_CPAR1", 0x4000440C), "PA=0x4000440c");
    EXPECT_EQ(decode("RCC_CFGR", 0x001D040A).substr(0, 40),
              "SW=2 SWS=2 HPRE=0 PPRE1=4 PPRE2=0 ADCPRE");
    const std::string iser = decode("NVIC_ISER0", 1u << 30);
    EXPECT_NE(iser.find(" TIM3=0 TIM4=1 I2C1_EV=0"), std::string::npos) << iser;

    const rm::Block* usart = rm::find_block("USART1");
    ASSERT_NE(usart, nullptr);
    const std::string shown = rm::format_block(
        *usart, [](const rm::Block&, const rm::Register& r) -> std::optional<std::uint32_t> {
            if (r.short_name == "GTPR") return std::nullopt;
            return r.reset;
        });
    EXPECT_NE(shown.find("USART1_SR    0x000000C0  PE=0 FE=0 NE=0 ORE=0 IDLE=0 RXNE=0 TC=1 TXE=1"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("USART1_GTPR  (not modelled)\n"), std::string::npos) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 7);
    const rm::Block* gpio = rm::find_block("GPIOB");
    ASSERT_NE(gpio, nullptr);
    EXPECT_NE(
        rm::format_block(*gpio, [](const rm::Block&,
                                   const rm::Register&) { return std::optional<std::uint32_t>(0); })
            .find("GPIOB_BSRR  (write-only)\n"),
        std::string::npos);
}

// Every register of the model lies in the table under its name and at its address, and reads
// after reset what the table gives (bits the table leaves unknown aside).
TEST(RegisterMap, every_register_of_the_model_is_described_with_its_reset_value) {
    chip::Chip c;
    for (const auto& info : c.registers()) {
        SCOPED_TRACE(info.name);
        const auto at = rm::find(info.addr);
        ASSERT_TRUE(at.has_value());
        ASSERT_NE(at->reg, nullptr);
        if (info.width == 1) {
            // NVIC_IPRn, IRQ by IRQ in the model: a byte of the word register NVIC_IPR(n/4).
            EXPECT_EQ(at->reg->name.substr(0, 8), "NVIC_IPR");
            continue;
        }
        EXPECT_EQ(at->reg->name, info.name);
        EXPECT_EQ(at->block->address(*at->reg), info.addr);
        const std::uint32_t known = ~at->reg->reset_unknown;
        EXPECT_EQ(c.peek(info.addr) & known, at->reg->reset & known);
    }
}

}  // namespace
