// AFIO_MAPR's remaps in the model: the fields kept and read back, the settings the reference
// manual marks "not used" reported, and an input capture that follows its channel to the new pin.
#include <string>

#include "model_fixture.h"

using namespace model_test;
using chip::Level;
using chip::Pin;
using chip::Port;

namespace {

constexpr std::uint32_t AFIO_MAPR = 0x40010004;

// Every port, TIM1-4 and AFIO clocked.
void clock_afio(chip::Chip& c) {
    clock_all(c);
    c.write(RCC_APB2ENR, 4, 0x087D);  // AFIOEN too
}

}  // namespace

TEST(ChipRemap, mapr_reads_back_its_remap_fields_but_not_swj_cfg_or_the_reserved_bits) {
    struct Case {
        std::uint32_t written, read;
    };
    const Case cases[] = {
        {0x00000004, 0x00000004},  // USART1_REMAP
        {0x02000C00, 0x00000C00},  // TIM3_REMAP = 11, SWJ_CFG = 010 (write-only)
        {0x0000FFFF, 0x0000FFFF},  // every field of a block with pins
        {0xFFFFFFFF, 0x001FFFFF},  // bits 31:27 and 23:21 reserved, SWJ_CFG write-only
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_afio(c);
        c.write(AFIO_MAPR, 4, k.written);
        EXPECT_EQ(c.read(AFIO_MAPR, 4), k.read) << std::hex << k.written;
    }
    // a system reset puts every signal back on its pin without remap
    chip::Chip c;
    clock_afio(c);
    c.write(AFIO_MAPR, 4, 0x1000);
    c.system_reset();
    EXPECT_EQ(c.peek(AFIO_MAPR), 0u);
}

TEST(ChipRemap, a_setting_that_is_not_used_is_reported_and_keeps_the_pins) {
    struct Case {
        std::uint32_t value;
        const char* name;
    };
    const Case cases[] = {
        {0x0400, "TIM3_REMAP (bits 11:10) = 01"}, {0x0080, "TIM1_REMAP (bits 7:6) = 10"},
        {0x0020, "USART3_REMAP (bits 5:4) = 10"}, {0x2000, "CAN_REMAP (bits 14:13) = 01"},
        {0x20000, "ADC1_ETRGINJ_REMAP (bit 17)"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_afio(c);
        c.clear_reports();
        c.write(AFIO_MAPR, 4, k.value);
        ASSERT_EQ(c.reports().size(), 1u) << k.name;
        EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
        EXPECT_NE(c.reports()[0].text.find(k.name), std::string::npos) << c.reports()[0].text;
        EXPECT_EQ(c.read(AFIO_MAPR, 4), k.value);  // kept all the same
    }
    // TIM3_REMAP = 01: CH1 stays on PA6
    chip::Chip c;
    clock_afio(c);
    c.write(AFIO_MAPR, 4, 0x0400);
    c.write(GPIOA + CRL, 4, 0x4B444444);  // PA6 AF push-pull
    c.write(tim(3, CCMR1), 2, 0x50);      // OC1M = 101: forced active
    c.write(tim(3, CCER), 2, 1);
    EXPECT_EQ(c.pin({Port::A, 6}), Level::High);
}

// TIM4 CH1 captures rising edges; the remap moves its input from PB6 to PD12 and back, at the
// write, while the timer listens.
TEST(ChipRemap, an_input_capture_samples_the_pin_its_remap_gives) {
    constexpr std::uint32_t SR_CC1IF = 0x2;
    const Pin pb6{Port::B, 6}, pd12{Port::D, 12};
    chip::Chip c;
    clock_afio(c);
    c.write(tim(4, CCMR1), 2, 0x01);  // CC1S = 01: IC1 from TI1
    c.write(tim(4, CCER), 2, 0x01);   // CC1E, rising edges
    c.write(tim(4, ARR), 2, 0xFFFF);
    c.write(tim(4, CR1), 2, 1);
    c.write(AFIO_MAPR, 4, 0x1000);  // TIM4_REMAP: CH1 on PD12
    c.drive_pin(pb6, Level::High, 100);
    c.advance(200);
    EXPECT_EQ(c.peek(tim(4, SR)) & SR_CC1IF, 0u);  // the old pin is no longer TI1
    c.drive_pin(pd12, Level::High, 300);
    c.advance(400);
    EXPECT_EQ(c.peek(tim(4, SR)) & SR_CC1IF, SR_CC1IF);
    const std::uint32_t at_pd12 = c.read(tim(4, CCR1), 2);  // clears CC1IF
    EXPECT_GT(at_pd12, 250u);
    EXPECT_LT(at_pd12, 350u);
    c.drive_pin(pb6, Level::Low, 500);
    c.advance(600);
    c.write(AFIO_MAPR, 4, 0);  // back on PB6 (low)
    c.drive_pin(pd12, Level::Low, 700);
    c.drive_pin(pd12, Level::High, 800);
    c.advance(900);
    EXPECT_EQ(c.peek(tim(4, SR)) & SR_CC1IF, 0u);
    c.drive_pin(pb6, Level::High, 1000);
    c.advance(1100);
    EXPECT_EQ(c.peek(tim(4, SR)) & SR_CC1IF, SR_CC1IF);
    EXPECT_TRUE(c.reports().empty());
}

// TIM2's ETR shares PA0 with CH1: TIM2_REMAP = 01 moves both to PA15 (released by SWJ_CFG =
// 010 in the same write), and external clock mode 2 then counts PA15's rising edges, not PA0's.
TEST(ChipRemap, tim2_etr_counts_the_edges_of_its_remapped_pin) {
    constexpr std::uint32_t SMCR = 0x08;
    const Pin pa0{Port::A, 0}, pa15{Port::A, 15};
    chip::Chip c;
    clock_afio(c);
    c.write(tim(2, ARR), 2, 0xFFFF);
    c.write(tim(2, SMCR), 2, 0x4000);  // ECE: ETRF's rising edges clock the counter
    c.write(tim(2, CR1), 2, 1);
    const auto pulse = [&c](Pin p, std::uint64_t at) {
        c.drive_pin(p, Level::High, at);
        c.drive_pin(p, Level::Low, at + 10);
        c.advance(at + 20);
    };
    pulse(pa0, 100);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 1u);
    c.write(AFIO_MAPR, 4, 0x02000100);
    EXPECT_EQ(c.read(AFIO_MAPR, 4), 0x100u);
    pulse(pa0, 200);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 1u);
    pulse(pa15, 300);
    pulse(pa15, 400);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 3u);
    EXPECT_TRUE(c.reports().empty());
}
