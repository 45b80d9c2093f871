// The bus: reset values, the access log, and accesses the chip refuses.
#include <string>
#include <vector>

#include "host_seam.h"
#include "model_fixture.h"
#include "reg_access.h"

using namespace model_test;
using chip::Dir;
using chip::Problem;

TEST(ChipBus, registers_read_their_reset_values) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        std::uint32_t value;
    };
    const Case cases[] = {
        {RCC_CR, 4, 0x00000083},
        {RCC_CFGR, 4, 0},
        {RCC_CIR, 4, 0},
        {RCC_APB2ENR, 4, 0},
        {RCC_APB1ENR, 4, 0},
        {FLASH_ACR, 4, 0x00000030},
        {SCB_AIRCR, 4, 0xFA050000},
        {SCB_SHCSR, 4, 0},
        {NVIC_ISER0, 4, 0},
        {NVIC_IPR + 30, 1, 0},
        {GPIOB + CRL, 4, 0x44444444},
        {GPIOB + CRH, 4, 0x44444444},
        {GPIOC + ODR, 4, 0},
        {tim(4, CR1), 2, 0},
        {tim(4, ARR), 2, 0xFFFF},
        {tim(1, BDTR), 2, 0},
    };
    chip::Chip c;
    for (const Case& k : cases) {
        const bool peripheral = k.addr >= 0x40010000 && k.addr < 0x40020000;
        if (peripheral || (k.addr >= 0x40000000 && k.addr < 0x40001000)) clock_all(c);
        EXPECT_EQ(c.read(k.addr, k.width), k.value) << c.reg_name(k.addr);
    }
    EXPECT_TRUE(c.reports().empty());
}

TEST(ChipBus, every_access_is_logged_in_order_with_its_cycle) {
    chip::Chip c;
    c.advance(10);
    c.write(RCC_APB1ENR, 4, 0x4);
    c.advance(25);
    c.write(tim(4, ARR), 2, 0x1234);
    const std::uint32_t arr = c.read(tim(4, ARR), 2);
    c.read(0x40005000, 4);  // refused, logged all the same
    const std::vector<chip::Access> want = {
        {10, RCC_APB1ENR, 4, 0x4, Dir::Write},
        {25, tim(4, ARR), 2, 0x1234, Dir::Write},
        {25, tim(4, ARR), 2, 0x1234, Dir::Read},
        {25, 0x40005000, 4, 0, Dir::Read},
    };
    EXPECT_EQ(arr, 0x1234u);
    EXPECT_EQ(c.log(), want);
}

TEST(ChipBus, write_to_unclocked_block_is_dropped_and_reported) {
    chip::Chip c;
    c.advance(7);
    c.write(tim(4, ARR), 2, 0x1234);
    ASSERT_EQ(c.reports().size(), 1u);
    const chip::Report& r = c.reports()[0];
    EXPECT_EQ(r.problem, Problem::Unclocked);
    EXPECT_EQ(r.addr, tim(4, ARR));
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.dir, Dir::Write);
    EXPECT_EQ(r.cycle, 7u);
    EXPECT_EQ(r.text, "write of 16 bits to TIM4_ARR (0x4000082c) while TIM4EN is off: dropped");
    c.write(RCC_APB1ENR, 4, 0x4);
    EXPECT_EQ(c.read(tim(4, ARR), 2), 0xFFFFu);  // the write never reached the register
}

TEST(ChipBus, read_of_unclocked_block_gives_zero_and_is_reported) {
    chip::Chip c;
    c.write(RCC_APB2ENR, 4, 0x8);  // IOPBEN
    c.write(GPIOB + CRL, 4, 0x44444414);
    c.write(RCC_APB2ENR, 4, 0);  // the port keeps its configuration, but cannot be read
    EXPECT_EQ(c.read(GPIOB + CRL, 4), 0u);
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].problem, Problem::Unclocked);
    EXPECT_NE(c.reports()[0].text.find("GPIOB_CRL"), std::string::npos);
    EXPECT_NE(c.reports()[0].text.find("IOPBEN"), std::string::npos);
    EXPECT_EQ(c.peek(GPIOB + CRL), 0x44444414u);
}

TEST(ChipBus, wrong_width_and_unknown_accesses_are_reported_and_change_nothing) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        Dir dir;
        Problem problem;
        const char* names;  // what the report's text must name
    };
    const Case cases[] = {
        {RCC_CR, 1, Dir::Write, Problem::BadWidth, "RCC_CR"},
        {RCC_CR, 2, Dir::Read, Problem::BadWidth, "RCC_CR"},
        {RCC_CR + 2, 2, Dir::Write, Problem::BadWidth, "RCC_CR"},
        {tim(4, SR), 1, Dir::Read, Problem::BadWidth, "TIM4_SR"},
        {tim(4, SR + 1), 1, Dir::Write, Problem::BadWidth, "TIM4_SR"},
        {tim(3, CCR1 + 8), 1, Dir::Write, Problem::BadWidth, "TIM3_CCR3"},
        {GPIOB + BSRR + 1, 2, Dir::Write, Problem::BadWidth, "GPIOB_BSRR"},  // not aligned
        {NVIC_ISER0, 1, Dir::Write, Problem::BadWidth, "NVIC_ISER0"},
        {NVIC_IPR + 29, 4, Dir::Write, Problem::BadWidth, "NVIC_IPR29"},  // not word-aligned
        {NVIC_IPR + 40, 4, Dir::Write, Problem::BadWidth, "NVIC_IPR40"},  // IPR43 does not exist
        {SCB_AIRCR, 2, Dir::Write, Problem::BadWidth, "SCB_AIRCR"},
        {0x40005000, 4, Dir::Read, Problem::UnknownAddress, "0x40005000"},
        {tim(4, CR1 + 2), 2, Dir::Write, Problem::UnknownAddress, "TIM4"},
        {tim(4, 0x54), 2, Dir::Write, Problem::UnknownAddress, "TIM4"},  // beyond DMAR: none
        {tim(2, BDTR), 2, Dir::Write, Problem::UnknownAddress, "TIM2"},  // TIM1 only
        {NVIC_IPR + 43, 1, Dir::Write, Problem::UnknownAddress, "0xe000e42b"},
        {0xE000ED88, 4, Dir::Write, Problem::UnknownAddress, "SCB"},  // CPACR: no coprocessor
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.clear_reports();
        const std::uint32_t before = c.peek(k.addr & ~3u);
        if (k.dir == Dir::Write) {
            c.write(k.addr, k.width, 0);
        } else {
            EXPECT_EQ(c.read(k.addr, k.width), 0u);
        }
        ASSERT_EQ(c.reports().size(), 1u) << std::hex << k.addr;
        const chip::Report& r = c.reports()[0];
        EXPECT_EQ(r.problem, k.problem) << r.text;
        EXPECT_EQ(r.addr, k.addr);
        EXPECT_EQ(r.width, k.width);
        EXPECT_EQ(r.dir, k.dir);
        EXPECT_NE(r.text.find(k.names), std::string::npos) << r.text;
        EXPECT_EQ(c.peek(k.addr & ~3u), before) << r.text;
    }
}

TEST(ChipBus, register_names_follow_the_chip_manual) {
    chip::Chip c;
    EXPECT_EQ(c.reg_name(RCC_CR), "RCC_CR");
    EXPECT_EQ(c.reg_name(RCC_APB1ENR), "RCC_APB1ENR");
    EXPECT_EQ(c.reg_name(FLASH_ACR), "FLASH_ACR");
    EXPECT_EQ(c.reg_name(tim(4, SR)), "TIM4_SR");
    EXPECT_EQ(c.reg_name(tim(1, BDTR)), "TIM1_BDTR");
    EXPECT_EQ(c.reg_name(tim(3, 0x3C)), "TIM3_CCR3");
    EXPECT_EQ(c.reg_name(GPIOB + BSRR), "GPIOB_BSRR");
    EXPECT_EQ(c.reg_name(NVIC_IPR + 30), "NVIC_IPR30");
    EXPECT_EQ(c.reg_name(NVIC_ISER0 + 4), "NVIC_ISER1");
    EXPECT_EQ(c.reg_name(SCB_SHCSR), "SCB_SHCSR");
    EXPECT_EQ(c.reg_name(0x40005000), "");
}

TEST(ChipBus, register_seam_reaches_the_attached_chip_at_its_width) {
    chip::Chip c;
    chip::attach(&c);
    c.advance(42);
    reg::write32(RCC_APB1ENR, 0x4);
    reg::write16(tim(4, PSC), 109);
    reg::write8(NVIC_IPR + 30, 0x20);
    EXPECT_EQ(reg::read16(tim(4, PSC)), 109);
    EXPECT_EQ(reg::read8(NVIC_IPR + 30), 0x20);
    EXPECT_EQ(reg::read32(RCC_CR), 0x83u);
    chip::attach(nullptr);
    const std::vector<chip::Access> want = {
        {42, RCC_APB1ENR, 4, 0x4, Dir::Write},    {42, tim(4, PSC), 2, 109, Dir::Write},
        {42, NVIC_IPR + 30, 1, 0x20, Dir::Write}, {42, tim(4, PSC), 2, 109, Dir::Read},
        {42, NVIC_IPR + 30, 1, 0x20, Dir::Read},  {42, RCC_CR, 4, 0x83, Dir::Read},
    };
    EXPECT_EQ(c.log(), want);
    EXPECT_TRUE(c.reports().empty());
}
