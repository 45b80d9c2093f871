// NVIC and SCB: enables, priorities, pending and active states, the AIRCR key.
#include "nvic.h"

#include "model_fixture.h"
#include "scb.h"
#include "timer.h"

using namespace model_test;

TEST(ChipScb, aircr_write_without_vectkey_is_ignored) {
    struct Case {
        std::uint32_t value;
        unsigned prigroup;
    };
    const Case cases[] = {
        {0x05FA0300, 3}, {0x00000500, 0}, {0x05FB0300, 0}, {0xFA050300, 0}, {0x05FA0700, 7},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        c.write(SCB_AIRCR, 4, k.value);
        EXPECT_EQ(c.device<chip::Scb>().prigroup(), k.prigroup) << std::hex << k.value;
        EXPECT_EQ(c.read(SCB_AIRCR, 4), 0xFA050000u | (k.prigroup << 8)) << std::hex << k.value;
    }
}

TEST(ChipScb, shcsr_fault_enables_read_back) {
    chip::Chip c;
    c.write(SCB_SHCSR, 4, c.read(SCB_SHCSR, 4) | 0x00070000);
    EXPECT_EQ(c.read(SCB_SHCSR, 4), 0x00070000u);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 0x00070000u);
}

TEST(ChipScb, system_handler_priorities_implement_bits_7_to_4_of_their_bytes) {
    struct Case {
        std::uint32_t addr, want;  // all ones written
        unsigned exception;        // the first exception the register holds
    };
    // SHPR1: MemManage, BusFault, UsageFault; SHPR2: SVCall in its top byte; SHPR3:
    // DebugMonitor, (reserved), PendSV, SysTick.
    const Case cases[] = {
        {0xE000ED18, 0x00F0F0F0, 4}, {0xE000ED1C, 0xF0000000, 8}, {0xE000ED20, 0xF0F000F0, 12}};
    for (const Case& k : cases) {
        chip::Chip c;
        EXPECT_EQ(c.read(k.addr, 4), 0u);
        c.write(k.addr, 4, 0xFFFFFFFF);
        EXPECT_EQ(c.read(k.addr, 4), k.want) << c.reg_name(k.addr);
        for (unsigned b = 0; b < 4; ++b) {
            EXPECT_EQ(c.device<chip::Scb>().system_priority(k.exception + b),
                      (k.want >> (8 * b)) & 0xFFu);
        }
    }
    chip::Chip c;
    c.write(0xE000ED18, 4, 0x00302010);
    EXPECT_EQ(c.device<chip::Scb>().system_priority(5), 0x20);  // BusFault
    EXPECT_EQ(c.reg_name(0xE000ED20), "SCB_SHPR3");
    EXPECT_TRUE(c.reports().empty());
}

TEST(ChipNvic, priority_bytes_implement_bits_7_to_4_only) {
    chip::Chip c;
    c.write(NVIC_IPR + 30, 1, 0x2F);
    c.write(NVIC_IPR + 42, 1, 0xFF);
    EXPECT_EQ(c.read(NVIC_IPR + 30, 1), 0x20u);
    EXPECT_EQ(c.device<chip::Nvic>().priority(30), 0x20);
    EXPECT_EQ(c.device<chip::Nvic>().priority(42), 0xF0);
    EXPECT_EQ(c.device<chip::Nvic>().priority(29), 0x00);
}

TEST(ChipNvic, set_and_clear_registers_act_on_written_ones) {
    chip::Chip c;
    c.write(NVIC_ISER0, 4, 1u << 30);
    c.write(NVIC_ISER0, 4, 1u << 25);
    c.write(NVIC_ISER0 + 4, 4, 0xFFFFFFFF);  // IRQs 32..42 exist, nothing above
    EXPECT_EQ(c.read(NVIC_ISER0, 4), (1u << 30) | (1u << 25));
    EXPECT_EQ(c.read(NVIC_ISER0 + 4, 4), 0x7FFu);
    c.write(NVIC_ICER0, 4, 1u << 25);
    EXPECT_EQ(c.device<chip::Nvic>().enabled() & 0xFFFFFFFF, 1u << 30);
    c.write(NVIC_ISPR0, 4, 1u << 3);
    EXPECT_EQ(c.read(NVIC_ISPR0, 4), 1u << 3);
    c.write(NVIC_ICPR0, 4, 1u << 3);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 0u);
}

TEST(ChipNvic, pending_latches_a_rising_line_and_follows_entry_and_return) {
    constexpr std::uint64_t kTim4 = 1ull << 30;
    chip::Chip c;
    clock_all(c);
    c.write(tim(4, DIER), 2, 1);              // UIE
    c.device<chip::Timer>(4).raise_flags(1);  // UIF: the line rises while the IRQ is disabled
    EXPECT_EQ(c.irq_lines(), kTim4);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), kTim4);
    c.write(NVIC_ISER0, 4, 1u << 30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(),
              kTim4);  // kept while disabled, still there once enabled

    c.device<chip::Nvic>().acknowledge(30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 0u);
    EXPECT_EQ(c.device<chip::Nvic>().active(), kTim4);
    c.device<chip::Nvic>().complete(30);  // returned without clearing UIF: the line is still high
    EXPECT_EQ(c.device<chip::Nvic>().pending(), kTim4);
    EXPECT_EQ(c.device<chip::Nvic>().active(), 0u);

    c.device<chip::Nvic>().acknowledge(30);
    c.write(tim(4, SR), 2, 0xFFFE);  // the handler clears UIF
    EXPECT_EQ(c.irq_lines(), 0u);
    c.device<chip::Timer>(4).raise_flags(1);  // a new update while the handler runs
    EXPECT_EQ(c.device<chip::Nvic>().pending(), kTim4);
    c.write(tim(4, SR), 2, 0xFFFE);
    c.device<chip::Nvic>().complete(30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), kTim4);  // the second update is still to be served
    c.device<chip::Nvic>().acknowledge(30);
    c.device<chip::Nvic>().complete(30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 0u);  // line low: nothing more
}

TEST(ChipNvic, clearing_pending_of_an_asserted_line_pends_it_again) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(2, DIER), 2, 1);
    c.device<chip::Timer>(2).raise_flags(1);
    c.write(NVIC_ICPR0, 4, 1u << 28);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << 28);
}
