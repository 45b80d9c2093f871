// The part's registers as the model names and serves them: the blocks it does not have named by
// the register description, the APB bridge's widening of byte and half-word accesses, RCC's
// reset, backup-domain and status registers, AFIO's remaps and the debug port's pins.
#include <string>

#include "model_fixture.h"

using namespace model_test;
using chip::Dir;
using chip::Problem;

namespace {

constexpr std::uint32_t I2C1_CR1 = 0x40005400, I2C1_SR1 = 0x40005414;

}  // namespace

// ---- Blocks the model does not have ----------------------------------------------------------

TEST(ChipRegs, an_access_to_a_block_the_model_lacks_names_its_register_and_block) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        Dir dir;
        const char* text;
    };
    const Case cases[] = {
        {I2C1_CR1, 2, Dir::Write,
         "write of 16 bits to 0x40005400 (I2C1_CR1): I2C1 is not modelled"},
        {I2C1_SR1, 4, Dir::Read,
         "read of 32 bits from 0x40005414 (I2C1_SR1): I2C1 is not modelled"},
        {0x40007000, 4, Dir::Write, "write of 32 bits to 0x40007000 (PWR_CR): PWR is not modelled"},
        {0x40005440, 4, Dir::Read,
         "read of 32 bits from 0x40005440: no register of I2C1 at offset 0x040, and I2C1 is not "
         "modelled"},
        {0x40005000, 4, Dir::Read, "read of 32 bits from 0x40005000: no modelled register there"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        if (k.dir == Dir::Write) {
            c.write(k.addr, k.width, 1);
        } else {
            EXPECT_EQ(c.read(k.addr, k.width), 0u);
        }
        ASSERT_EQ(c.reports().size(), 1u);
        EXPECT_EQ(c.reports()[0].problem, Problem::UnknownAddress);
        EXPECT_EQ(c.reports()[0].text, k.text);
    }
    chip::Chip c;
    EXPECT_EQ(c.reg_name(I2C1_SR1), "I2C1_SR1");  // the trace's register column
    EXPECT_EQ(c.reg_name(0x40005440), "");
    EXPECT_EQ(c.reg_name(0x40005000), "");
}

TEST(ChipRegs, a_poll_of_a_block_the_model_lacks_is_a_stall_that_names_the_register) {
    chip::Chip c({.stall_polls = 100});
    try {
        for (int i = 0; i < 200; ++i) c.read(I2C1_SR1, 4);
        FAIL() << "no stall";
    } catch (const chip::Stall& s) {
        EXPECT_EQ(s.addr, I2C1_SR1);
        EXPECT_EQ(s.reg_name, "I2C1_SR1");
        EXPECT_STREQ(s.what(),
                     "I2C1_SR1 polled 100 times: reads 0x0, I2C1 is not modelled: the read is "
                     "refused and nothing changes that");
    }
}

// ---- The APB bridge ----------------------------------------------------------------------------

TEST(ChipRegs, the_apb_bridge_widens_bytes_and_halfwords_to_word_only_registers) {
    constexpr std::uint32_t AFIO_EXTICR1 = 0x40010008, EXTI_IMR = 0x40010400;
    struct Case {
        std::uint32_t addr;  // of the access
        unsigned width;
        std::uint32_t value;
        std::uint32_t reg;   // the register
        std::uint32_t want;  // its value after the write
    };
    const Case cases[] = {
        {GPIOC + ODR, 1, 0xAB, GPIOC + ODR, 0xABAB},      // 0xABABABAB, 16 bits kept
        {GPIOC + ODR + 1, 1, 0xAB, GPIOC + ODR, 0xABAB},  // any lane: the same word
        {GPIOC + ODR, 2, 0x1234, GPIOC + ODR, 0x1234},    // 0x12341234
        {GPIOC + ODR + 2, 2, 0x1234, GPIOC + ODR, 0x1234},
        {GPIOC + BSRR, 2, 0x0001, GPIOC + ODR, 0x01F1},  // BS0 and BR0 both: set wins
        {GPIOC + BRR, 1, 0x01, GPIOC + ODR, 0x00F0},     // 0x01010101: BR0, BR8
        {AFIO_EXTICR1, 1, 0x21, AFIO_EXTICR1, 0x2121},   // EXTI0 and EXTI2 on PB, 1 and 3 on PC
        {EXTI_IMR, 2, 0x0003, EXTI_IMR, 0x30003},        // MR0, MR1, MR16, MR17
    };
    for (const Case& k : cases) {
        chip::Chip c;
        c.write(RCC_APB2ENR, 4, 0x7D);  // AFIOEN, IOPAEN..IOPEEN
        c.write(GPIOC + ODR, 4, 0x01F0);
        c.write(k.addr, k.width, k.value);
        EXPECT_EQ(c.peek(k.reg), k.want) << std::hex << k.addr;
        EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
    }
    chip::Chip c;
    c.write(RCC_APB2ENR, 4, 0x10);  // IOPCEN
    c.write(GPIOC + ODR, 4, 0xA55A);
    EXPECT_EQ(c.read(GPIOC + ODR, 1), 0x5Au);  // the lanes of the word at the address
    EXPECT_EQ(c.read(GPIOC + ODR + 1, 1), 0xA5u);
    EXPECT_EQ(c.read(GPIOC + ODR + 2, 2), 0u);
    EXPECT_EQ(c.read(GPIOC + CRL, 2), 0x4444u);
    EXPECT_TRUE(c.reports().empty());
}

TEST(ChipRegs, ahb_and_core_registers_and_half_word_blocks_keep_their_own_rule) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        const char* text;
    };
    const Case cases[] = {
        // AHB: RCC and the flash interface take words
        {RCC_CFGR, 2,
         "write of 16 bits to 0x40021004 (RCC_CFGR): RCC_CFGR allows 32-bit accesses "
         "at 0x40021004 only"},
        {FLASH_ACR, 1,
         "write of 8 bits to 0x40022000 (FLASH_ACR): FLASH_ACR allows 32-bit "
         "accesses at 0x40022000 only"},
        // a 16-bit block: no byte access
        {tim(2, ARR), 1,
         "write of 8 bits to 0x4000002c (TIM2_ARR): TIM2_ARR allows 16- or 32-bit "
         "accesses at 0x4000002c only"},
        {0x40013804, 1,
         "write of 8 bits to 0x40013804 (USART1_DR): USART1_DR allows 16- or "
         "32-bit accesses at 0x40013804 only"},
        // the core's private peripherals are on no APB
        {0xE000E010, 2,
         "write of 16 bits to 0xe000e010 (SYST_CSR): SYST_CSR allows 32-bit "
         "accesses at 0xe000e010 only"},
        // not aligned: no widening
        {GPIOC + ODR + 1, 2,
         "write of 16 bits to 0x4001100d (GPIOC_ODR): GPIOC_ODR allows 32-bit "
         "accesses at 0x4001100c only"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(0x4002101C, 4, 0x7 | (1u << 17));  // the timers, USART2... clocked
        c.write(RCC_APB2ENR, 4, 0x487C);
        c.write(k.addr, k.width, 0);
        ASSERT_EQ(c.reports().size(), 1u) << std::hex << k.addr;
        EXPECT_EQ(c.reports()[0].problem, Problem::BadWidth);
        EXPECT_EQ(c.reports()[0].text, k.text);
    }
}

// ---- RCC ---------------------------------------------------------------------------------------

namespace {
constexpr std::uint32_t RCC_APB2RSTR = 0x4002100C, RCC_APB1RSTR = 0x40021010,
                        RCC_AHBENR = 0x40021014, RCC_BDCR = 0x40021020, RCC_CSR = 0x40021024;
}  // namespace

TEST(ChipRegs, a_reset_pulse_on_apb1rstr_resets_tim2s_registers_and_no_other_block) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(2, ARR), 2, 100);
    c.write(tim(2, PSC), 2, 5);
    c.write(tim(2, DIER), 2, 1);
    c.write(tim(2, CR1), 2, 1);
    c.write(tim(3, ARR), 2, 200);
    c.advance(1000);
    EXPECT_NE(c.read(tim(2, CNT), 2), 0u);
    c.write(RCC_APB1RSTR, 4, 1);  // TIM2RST
    EXPECT_EQ(c.read(RCC_APB1RSTR, 4), 1u);
    c.write(RCC_APB1RSTR, 4, 0);
    EXPECT_EQ(c.read(tim(2, ARR), 2), 0xFFFFu);
    EXPECT_EQ(c.read(tim(2, PSC), 2), 0u);
    EXPECT_EQ(c.read(tim(2, DIER), 2), 0u);
    EXPECT_EQ(c.read(tim(2, CR1), 2), 0u);
    c.advance(2000);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 0u);  // stopped
    EXPECT_EQ(c.read(tim(3, ARR), 2), 200u);
    EXPECT_EQ(c.read(RCC_APB1ENR, 4), 7u);  // the enables stay

    // GPIOB by APB2RSTR: its configuration and its pads back to floating inputs
    c.write(GPIOB + CRL, 4, 0x44444443);
    c.write(GPIOB + ODR, 4, 1);
    EXPECT_EQ(c.pin({chip::Port::B, 0}), chip::Level::High);
    c.write(RCC_APB2RSTR, 4, 1u << 3);  // IOPBRST
    c.write(RCC_APB2RSTR, 4, 0);
    EXPECT_EQ(c.read(GPIOB + CRL, 4), 0x44444444u);
    EXPECT_EQ(c.read(GPIOB + ODR, 4), 0u);
    EXPECT_EQ(c.pin({chip::Port::B, 0}), chip::Level::Z);
    EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
}

TEST(ChipRegs, rcc_ahbenr_bdcr_and_csr_hold_their_bits_and_start_lse_and_lsi) {
    chip::Chip c({.lse_startup_us = 1000, .lsi_startup_us = 100});  // HCLK 8 MHz: 8000, 800
    EXPECT_EQ(c.read(RCC_AHBENR, 4), 0x14u);                        // SRAMEN, FLITFEN
    c.write(RCC_AHBENR, 4, 0xFF);
    EXPECT_EQ(c.read(RCC_AHBENR, 4), 0x55u);     // DMA1EN, SRAMEN, FLITFEN, CRCEN
    EXPECT_EQ(c.read(RCC_CSR, 4), 0x0C000000u);  // PORRSTF, PINRSTF

    c.write(RCC_CIR, 4, 0x0300);                       // LSIRDYIE, LSERDYIE
    c.write(RCC_CSR, 4, 1);                            // LSION
    c.write(RCC_BDCR, 4, 1 | (1u << 8) | (1u << 15));  // LSEON, RTCSEL = LSE, RTCEN
    EXPECT_EQ(c.read(RCC_CSR, 4), 0x0C000001u);
    EXPECT_EQ(c.next_irq_event(), 800u);
    c.advance(800);
    EXPECT_EQ(c.read(RCC_CSR, 4), 0x0C000003u);  // LSIRDY
    EXPECT_EQ(c.read(RCC_CIR, 4) & 3u, 1u);      // LSIRDYF
    EXPECT_EQ(c.irq_lines(), 1ull << 5);         // the RCC line
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x8101u);
    c.advance(8000);
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x8103u);  // LSERDY
    EXPECT_EQ(c.read(RCC_CIR, 4) & 3u, 3u);
    c.write(RCC_CIR, 4, 0x30300);  // LSIRDYC, LSERDYC
    EXPECT_EQ(c.irq_lines(), 0u);
    c.write(RCC_BDCR, 4, 1 | (2u << 8) | (1u << 15));  // RTCSEL stays until BDRST
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x8103u);
    c.write(RCC_BDCR, 4, 1u << 16);  // BDRST
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x10000u);
    c.write(RCC_BDCR, 4, 2u << 8);
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x200u);

    c.write(RCC_CSR, 4, 1u << 24);  // RMVF: the flags cleared, LSION off
    EXPECT_EQ(c.read(RCC_CSR, 4), 0u);
    c.system_reset();  // the backup domain stays; SFTRSTF and PINRSTF set
    EXPECT_EQ(c.read(RCC_CSR, 4), 0x14000000u);
    EXPECT_EQ(c.read(RCC_BDCR, 4), 0x200u);
    // each BDCR write noted: the write protection of PWR_CR.DBP is not modelled
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].text,
              "write of 32 bits to 0x40021020 (RCC_BDCR): the backup domain's write protection "
              "(PWR_CR.DBP) is not modelled: written as with DBP set");
    EXPECT_EQ(c.reports()[0].count, 4u);
}

TEST(ChipRegs, an_mco_source_is_kept_and_noted_and_the_hse_frequency_is_an_option) {
    chip::Chip c({.hse_hz = 12'000'000});
    c.write(RCC_CR, 4, 0x10081);  // HSEON
    c.advance(100'000);
    c.write(RCC_CFGR, 4, (6u << 24) | 1u);  // MCO = HSE, SW = HSE
    EXPECT_EQ(c.read(RCC_CFGR, 4), (6u << 24) | 5u);
    EXPECT_EQ(c.clocks().sysclk, 12'000'000u);
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].text,
              "write of 0x6000001 to RCC_CFGR (0x40021004): MCO (bits 26:24) = 6: HSE (12000000 "
              "Hz) out on PA8 as an alternate-function output is not made as pin edges; ignored");
}
