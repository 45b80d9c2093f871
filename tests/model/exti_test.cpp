// EXTI and AFIO: lines chosen from pins, edge triggers, software triggers, the pending
// register, the NVIC lines, and the remap settings the model reports.
#include <string>

#include "model_fixture.h"

using namespace model_test;
using chip::Level;

namespace {

constexpr std::uint32_t AFIO_EVCR = 0x40010000, AFIO_MAPR = 0x40010004, AFIO_EXTICR1 = 0x40010008;
constexpr std::uint32_t EXTI_IMR = 0x40010400, EXTI_EMR = 0x40010404, EXTI_RTSR = 0x40010408,
                        EXTI_FTSR = 0x4001040C, EXTI_SWIER = 0x40010410, EXTI_PR = 0x40010414;
constexpr chip::Pin PA0{chip::Port::A, 0};

// Ports and AFIO clocked; every pin of GPIOA..GPIOC an input with pull-down.
void set_up(chip::Chip& c) {
    c.write(RCC_APB2ENR, 4, 0x7D);  // AFIOEN, IOPAEN..IOPEEN
    for (const std::uint32_t port : {GPIOA, GPIOB, GPIOC, GPIOC + 0x400}) {
        c.write(port + CRL, 4, 0x88888888);
        c.write(port + CRH, 4, 0x88888888);
    }
}

}  // namespace

TEST(ChipExti, a_driven_press_on_pa0_pends_line_0_on_each_edge_of_the_chosen_trigger) {
    struct Case {
        bool rising, falling;
    };
    const Case cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        c.write(EXTI_IMR, 4, 1);
        c.write(EXTI_RTSR, 4, k.rising ? 1 : 0);
        c.write(EXTI_FTSR, 4, k.falling ? 1 : 0);
        c.drive_pin(PA0, Level::High, 100);  // press
        c.drive_pin(PA0, Level::Low, 300);   // release
        for (const auto& [at, edge_counts] :
             {std::pair{100u, k.rising}, std::pair{300u, k.falling}}) {
            EXPECT_LE(c.next_irq_event(), at);  // an idle core stops at the edge
            c.advance(at - 1);
            EXPECT_EQ(c.read(EXTI_PR, 4), 0u);
            c.advance(at);
            EXPECT_EQ(c.read(EXTI_PR, 4), edge_counts ? 1u : 0u) << at;
            EXPECT_EQ(c.irq_lines(), edge_counts ? 1ull << 6 : 0u) << at;
            c.write(EXTI_PR, 4, 1);  // rc_w1
            EXPECT_EQ(c.irq_lines(), 0u);
        }
        EXPECT_TRUE(c.reports().empty());
    }
}

TEST(ChipExti, exticr_chooses_the_port_of_each_line_and_the_group_chooses_the_irq) {
    struct Case {
        unsigned line, port;  // port 0..4: PA..PE
        unsigned irq;
    };
    const Case cases[] = {
        {0, 0, 6},  {1, 1, 7},  {2, 2, 8},   {3, 3, 9},   {4, 4, 10},
        {5, 1, 23}, {9, 2, 23}, {10, 1, 40}, {13, 2, 40}, {15, 3, 40},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        const std::uint32_t reg = AFIO_EXTICR1 + 4 * (k.line / 4);
        c.write(reg, 4, k.port << (4 * (k.line % 4)));
        EXPECT_EQ(c.read(reg, 4), k.port << (4 * (k.line % 4)));
        c.write(EXTI_IMR, 4, 1u << k.line);
        c.write(EXTI_RTSR, 4, 1u << k.line);
        const chip::Pin p{static_cast<chip::Port>(k.port), static_cast<std::uint8_t>(k.line)};
        // the same pin number of another port does nothing
        const chip::Pin other{static_cast<chip::Port>((k.port + 1) % 5), p.n};
        c.drive_pin(other, Level::High, 10);
        c.advance(10);
        EXPECT_EQ(c.read(EXTI_PR, 4), 0u) << other.name();
        c.drive_pin(p, Level::High, 20);
        c.advance(20);
        EXPECT_EQ(c.read(EXTI_PR, 4), 1u << k.line) << p.name();
        EXPECT_EQ(c.irq_lines(), 1ull << k.irq) << p.name();
    }
}

TEST(ChipExti, mask_software_trigger_and_pending_clear_by_writing_one) {
    chip::Chip c;
    set_up(c);
    c.write(EXTI_RTSR, 4, 0x3);
    c.drive_pin(PA0, Level::High, 0);  // line 0 masked: no pending bit
    EXPECT_EQ(c.read(EXTI_PR, 4), 0u);
    c.write(EXTI_SWIER, 4, 0x4);  // line 2 masked: SWIER kept, no pending bit
    EXPECT_EQ(c.read(EXTI_PR, 4), 0u);
    c.write(EXTI_IMR, 4, 0x70006);
    c.write(EXTI_SWIER, 4, 0x30006);  // 0 -> 1 on lines 1, 16, 17; line 2 was 1 already
    EXPECT_EQ(c.read(EXTI_PR, 4), 0x30002u);
    EXPECT_EQ(c.irq_lines(), (1ull << 7) | (1ull << 1) | (1ull << 41));
    c.write(EXTI_PR, 4, 0);  // writing 0 clears nothing
    EXPECT_EQ(c.read(EXTI_PR, 4), 0x30002u);
    c.write(EXTI_PR, 4, 0x10002);  // and the SWIER bits of the cleared lines
    EXPECT_EQ(c.read(EXTI_PR, 4), 0x20000u);
    EXPECT_EQ(c.read(EXTI_SWIER, 4), 0x20004u);
    EXPECT_EQ(c.irq_lines(), 1ull << 41);
}

TEST(ChipExti, an_output_toggled_by_odr_triggers_its_line_and_an_analog_pin_never_does) {
    chip::Chip c;
    set_up(c);
    c.write(EXTI_IMR, 4, 0x3);
    c.write(EXTI_FTSR, 4, 0x3);
    c.write(GPIOA + ODR, 4, 0x1);
    c.write(GPIOA + CRL, 4, 0x88888803);  // PA0 push-pull high, PA1 analog
    EXPECT_EQ(c.read(EXTI_PR, 4), 0u);
    c.drive_pin({chip::Port::A, 1}, Level::High, 5);
    c.drive_pin({chip::Port::A, 1}, Level::Low, 6);
    c.advance(10);
    EXPECT_EQ(c.read(EXTI_PR, 4), 0u);  // the analog input's buffer is off
    c.write(GPIOA + BRR, 4, 0x1);       // PA0 falls
    EXPECT_EQ(c.read(EXTI_PR, 4), 0x1u);
}

TEST(ChipAfio, remaps_ports_and_events_the_model_lacks_are_reported_by_name) {
    struct Case {
        std::uint32_t addr, value;
        const char* names;
    };
    const Case cases[] = {
        {AFIO_MAPR, 0x10000, "TIM5CH4_IREMAP (bit 16)"},
        {AFIO_MAPR, 0x400, "TIM3_REMAP (bits 11:10) = 01"},
        {AFIO_MAPR, 0x02000020, "USART3_REMAP (bits 5:4) = 10"},
        {AFIO_EXTICR1 + 4, 0x0050, "EXTI5 (bits 7:4) = 5: no port PF"},
        {AFIO_EVCR, 0x80, "EVOE (bit 7)"},
        {EXTI_EMR, 0x1, "WFE"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        c.clear_reports();
        c.write(k.addr, 4, k.value);
        ASSERT_EQ(c.reports().size(), 1u) << k.names;
        EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
        EXPECT_NE(c.reports()[0].text.find(k.names), std::string::npos) << c.reports()[0].text;
    }
    chip::Chip c;
    set_up(c);
    c.clear_reports();
    c.write(AFIO_MAPR, 4, 0x02000000);  // SWJ_CFG alone: no remap, nothing to report
    EXPECT_TRUE(c.reports().empty());
    c.write(AFIO_MAPR, 4, 0x4);
    EXPECT_TRUE(c.reports().empty());       // USART1_REMAP is done
    EXPECT_EQ(c.read(AFIO_MAPR, 4), 0x4u);  // and kept
    c.write(AFIO_EXTICR1 + 1, 2, 0x1);      // not aligned
    c.write(RCC_APB2ENR, 4, 0x7C);          // AFIOEN off: EXTICR writes dropped
    c.write(AFIO_EXTICR1, 4, 0x1);
    c.write(RCC_APB2ENR, 4, 0x7D);
    EXPECT_EQ(c.read(AFIO_EXTICR1, 4), 0u);
    ASSERT_EQ(c.reports().size(), 2u);
    EXPECT_EQ(c.reports()[0].problem, chip::Problem::BadWidth);
    EXPECT_EQ(c.reports()[1].problem, chip::Problem::Unclocked);
    EXPECT_NE(c.reports()[1].text.find("AFIOEN"), std::string::npos);
}
