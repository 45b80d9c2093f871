// Timers: input capture on channels 1 to 4 from the channel's own pin, driven from outside.
#include <string>
#include <vector>

#include "model_fixture.h"

using namespace model_test;
using chip::Level;
using chip::Pin;
using chip::Port;

namespace {

constexpr std::uint16_t kUp = 0x0001, kDown = 0x0011;  // TIMx_CR1: CEN, and DIR

// TIMn channel ch (1..4) set to capture from its own input (CCxS 01) with ICxPSC `psc`, CCER
// bits CCxE and CCxP from `ccer` (0, 1: rising, 3: falling); the counter then started at cycle
// t0 with PSC `prescaler`, ARR 0xFFFF, from `cnt`. Counter step m lies at t0 + m * (PSC + 1).
void capture_setup(chip::Chip& c, unsigned n, unsigned ch, unsigned ccer, unsigned psc = 0,
                   std::uint16_t prescaler = 0, std::uint16_t cr1 = kUp, std::uint16_t cnt = 0,
                   std::uint64_t t0 = 100) {
    clock_all(c);
    const unsigned shift = 8 * ((ch - 1) % 2);
    c.write(tim(n, ch <= 2 ? CCMR1 : CCMR2), 2, (1u | (psc << 2)) << shift);
    c.write(tim(n, CCER), 2, ccer << (4 * (ch - 1)));
    c.write(tim(n, PSC), 2, prescaler);
    c.write(tim(n, EGR), 2, 1);  // PSC in force now
    c.write(tim(n, SR), 2, 0);
    c.write(tim(n, ARR), 2, 0xFFFF);
    c.write(tim(n, CNT), 2, cnt);
    c.advance(t0);
    c.write(tim(n, CR1), 2, cr1);
}

std::uint32_t ccr(unsigned ch) {
    return CCR1 + 4 * (ch - 1);
}
std::uint16_t ccif(unsigned ch) {
    return static_cast<std::uint16_t>(2u << (ch - 1));
}
std::uint16_t ccof(unsigned ch) {
    return static_cast<std::uint16_t>(0x200u << (ch - 1));
}

// The level driven from cycle `at` on, the model brought there.
void drive(chip::Chip& c, Pin p, Level l, std::uint64_t at) {
    c.drive_pin(p, l, at);
    c.advance(at);
}

}  // namespace

TEST(ChipCapture, each_channel_latches_the_counter_at_an_edge_of_its_own_pin_only) {
    // The channel pins without remapping, from the part's pin description.
    struct Case {
        unsigned timer, channel;
        Pin pin;
        Pin other;  // the timer's next channel's pin: no capture on this channel from it
    };
    const Case cases[] = {
        {1, 1, {Port::A, 8}, {Port::A, 9}},   {1, 2, {Port::A, 9}, {Port::A, 10}},
        {1, 3, {Port::A, 10}, {Port::A, 11}}, {1, 4, {Port::A, 11}, {Port::A, 8}},
        {2, 1, {Port::A, 0}, {Port::A, 1}},   {2, 2, {Port::A, 1}, {Port::A, 2}},
        {2, 3, {Port::A, 2}, {Port::A, 3}},   {2, 4, {Port::A, 3}, {Port::A, 0}},
        {3, 1, {Port::A, 6}, {Port::A, 7}},   {3, 2, {Port::A, 7}, {Port::B, 0}},
        {3, 3, {Port::B, 0}, {Port::B, 1}},   {3, 4, {Port::B, 1}, {Port::A, 6}},
        {4, 1, {Port::B, 6}, {Port::B, 7}},   {4, 2, {Port::B, 7}, {Port::B, 8}},
        {4, 3, {Port::B, 8}, {Port::B, 9}},   {4, 4, {Port::B, 9}, {Port::B, 6}},
    };
    for (const Case& k : cases) {
        const std::string what = "TIM" + std::to_string(k.timer) + " CH" +
                                 std::to_string(k.channel) + " on " + k.pin.name();
        chip::Chip c;
        // PSC 3: counter step m at cycle 100 + 4m
        capture_setup(c, k.timer, k.channel, 1, 0, 3);
        drive(c, k.other, Level::High, 500);
        EXPECT_EQ(c.peek(tim(k.timer, SR)) & ccif(k.channel), 0u) << what;
        drive(c, k.pin, Level::High, 1103);  // 1003 cycles after the start: step 250
        EXPECT_EQ(c.peek(tim(k.timer, SR)) & 0x1E1Eu, ccif(k.channel)) << what;
        EXPECT_EQ(c.read(tim(k.timer, ccr(k.channel)), 2), 250u) << what;
        EXPECT_EQ(c.peek(tim(k.timer, SR)) & ccif(k.channel), 0u) << what << ": read clears it";
        EXPECT_TRUE(c.reports().empty()) << what << ": " << c.reports().front().text;
    }
}

TEST(ChipCapture, the_latched_value_is_the_counter_of_the_edge_cycle) {
    struct Case {
        const char* what;
        std::uint32_t cfgr;  // RCC_CFGR: PPRE1 sets the timer clock
        std::uint16_t prescaler, cr1, cnt;
        std::uint64_t edge;  // cycles after the start
        std::uint16_t want;
    };
    const Case cases[] = {
        {"undivided, on a step", 0, 0, kUp, 0, 1000, 1000},
        {"PSC 71, between steps", 0, 71, kUp, 0, 72 * 1500 + 71, 1500},
        {"PSC 71, on a step", 0, 71, kUp, 0, 72 * 1500, 1500},
        {"counting down", 0, 71, kDown, 65534, 72 * 700 + 5, 65534 - 700},
        {"timer clock HCLK / 2", 0x500, 9, kUp, 0, 2 * 10 * 33 + 19, 33},
        {"after a wrap", 0, 0, kUp, 0xFFF0, 0x20, 0x0010},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(RCC_CFGR, 4, k.cfgr);
        capture_setup(c, 2, 1, 1, 0, k.prescaler, k.cr1, k.cnt);
        drive(c, {Port::A, 0}, Level::High, 100 + k.edge);
        EXPECT_EQ(c.read(tim(2, CCR1), 2), k.want) << k.what;
        // the same value a read of TIM2_CNT gives at that cycle
        EXPECT_EQ(c.read(tim(2, CNT), 2), k.want) << k.what;
    }
}

TEST(ChipCapture, ccxp_selects_the_edge_and_takes_effect_when_ccer_is_written) {
    // PA0 driven low, high, low, high at 1100, 1200, 1300, 1400 (steps 1000..1300); CC1P
    // rewritten at 1250 in the last two cases.
    struct Case {
        unsigned ccer, ccer_at_1250;  // TIM2_CCER CC1E | CC1P
        std::vector<std::uint16_t> captures;
    };
    const Case cases[] = {
        {1, 1, {1100, 1300}},  // rising
        {3, 3, {1200}},        // falling
        {1, 3, {1100, 1200}},  // rising, then falling from 1250 on
        {3, 1, {1300}},        // falling, then rising
        {0, 0, {}},            // CC1E clear: none
    };
    const Pin pa0{Port::A, 0};
    for (const Case& k : cases) {
        chip::Chip c;
        capture_setup(c, 2, 1, k.ccer);
        std::vector<std::uint16_t> seen;
        const Level levels[] = {Level::Low, Level::High, Level::Low, Level::High};
        for (unsigned i = 0; i < 4; ++i) {
            const std::uint64_t at = 1100 + 100 * i;
            if (at == 1300) {
                c.advance(1250);
                c.write(tim(2, CCER), 2, k.ccer_at_1250);
            }
            drive(c, pa0, levels[i], at);
            if (c.peek(tim(2, SR)) & ccif(1)) {
                seen.push_back(static_cast<std::uint16_t>(c.read(tim(2, CCR1), 2)));
            }
        }
        EXPECT_EQ(seen, k.captures) << "CCER " << k.ccer << " then " << k.ccer_at_1250;
    }
}

TEST(ChipCapture, a_second_capture_before_the_read_sets_ccxof_and_ccrx_is_read_only) {
    chip::Chip c;
    capture_setup(c, 3, 2, 1);  // TIM3 CH2 on PA7, rising
    const Pin pa7{Port::A, 7};
    drive(c, pa7, Level::High, 300);
    drive(c, pa7, Level::Low, 400);
    EXPECT_EQ(c.peek(tim(3, SR)) & 0x1E1Eu, ccif(2));
    drive(c, pa7, Level::High, 500);
    EXPECT_EQ(c.peek(tim(3, SR)) & 0x1E1Eu, ccif(2) | ccof(2));
    c.write(tim(3, ccr(2)), 2, 7);  // read-only in input mode
    EXPECT_EQ(c.read(tim(3, ccr(2)), 2), 400u);
    EXPECT_EQ(c.peek(tim(3, SR)) & 0x1E1Eu, ccof(2)) << "the read clears CC2IF, not CC2OF";
    // TIMx_EGR CC2G: a capture by software, the same way
    c.advance(650);
    c.write(tim(3, EGR), 2, 0x4);
    EXPECT_EQ(c.peek(tim(3, SR)) & ccif(2), ccif(2));
    EXPECT_EQ(c.peek(tim(3, ccr(2))), 550u);
    c.advance(660);
    c.write(tim(3, EGR), 2, 0x4);
    EXPECT_EQ(c.peek(tim(3, ccr(2))), 560u);
    c.write(tim(3, SR), 2, 0);
    // the peek of CCRx clears nothing
    drive(c, pa7, Level::Low, 700);
    drive(c, pa7, Level::High, 800);
    EXPECT_EQ(c.peek(tim(3, ccr(2))), 700u);
    EXPECT_EQ(c.peek(tim(3, SR)) & 0x1E1Eu, ccif(2));
}

TEST(ChipCapture, icxpsc_captures_every_2_4_or_8_edges_and_restarts_while_ccxe_is_0) {
    const Pin pb8{Port::B, 8};  // TIM4 CH3
    for (unsigned psc = 0; psc < 4; ++psc) {
        chip::Chip c;
        capture_setup(c, 4, 3, 1, psc);
        const unsigned every = 1u << psc;
        // one rising edge that counts, then CC3E off and on again: the count restarts
        drive(c, pb8, Level::High, 200);
        drive(c, pb8, Level::Low, 210);
        if (every > 1) {
            c.write(tim(4, CCER), 2, 0);
            c.write(tim(4, CCER), 2, 0x100);
        }
        c.write(tim(4, SR), 2, 0);
        std::vector<std::uint32_t> captures;
        for (unsigned i = 1; i <= 16; ++i) {
            drive(c, pb8, Level::High, 1000 + 100 * i);
            drive(c, pb8, Level::Low, 1050 + 100 * i);
            if (c.peek(tim(4, SR)) & ccif(3)) captures.push_back(c.read(tim(4, ccr(3)), 2));
        }
        std::vector<std::uint32_t> want;
        for (unsigned i = every; i <= 16; i += every) want.push_back(900 + 100 * i);
        EXPECT_EQ(captures, want) << "IC3PSC " << psc;
    }
}

TEST(ChipCapture, a_capture_raises_the_line_when_ccxie_is_set_at_the_edge_cycle) {
    struct Case {
        unsigned timer, channel;
        Pin pin;
        unsigned line;
    };
    const Case cases[] = {{1, 3, {Port::A, 10}, 27},
                          {2, 1, {Port::A, 0}, 28},
                          {3, 4, {Port::B, 1}, 29},
                          {4, 2, {Port::B, 7}, 30}};
    for (const Case& k : cases) {
        chip::Chip c;
        capture_setup(c, k.timer, k.channel, 1);
        c.write(tim(k.timer, DIER), 2, ccif(k.channel));  // CCxIE
        c.drive_pin(k.pin, Level::High, 5000);
        // an idle core skips to the edge, never past it
        EXPECT_EQ(c.next_irq_event(), 5000u) << k.pin.name();
        c.advance(4999);
        EXPECT_EQ(c.irq_lines() & (1ull << k.line), 0u) << k.pin.name();
        c.advance(5000);
        EXPECT_NE(c.irq_lines() & (1ull << k.line), 0u) << k.pin.name();
        EXPECT_EQ(c.read(tim(k.timer, ccr(k.channel)), 2), 4900u) << k.pin.name();
        EXPECT_EQ(c.irq_lines() & (1ull << k.line), 0u) << k.pin.name() << ": the read clears it";
    }
}

TEST(ChipCapture, ccxs_10_takes_the_neighbours_input_and_11_no_pin_with_a_note) {
    struct Case {
        unsigned timer, channel;
        std::uint16_t ccs;  // CCxS
        Pin pin;            // driven high at 400
        bool captures;
    };
    const Case cases[] = {
        {2, 1, 2, {Port::A, 1}, true},  {2, 1, 2, {Port::A, 0}, false},
        {4, 4, 2, {Port::B, 8}, true},  {4, 4, 2, {Port::B, 9}, false},
        {3, 2, 2, {Port::A, 6}, true},  {2, 1, 3, {Port::A, 0}, false},
        {2, 1, 3, {Port::A, 1}, false}, {3, 4, 3, {Port::B, 1}, false},
        {4, 2, 3, {Port::B, 7}, false},
    };
    for (const Case& k : cases) {
        const std::string what = "TIM" + std::to_string(k.timer) + " CH" +
                                 std::to_string(k.channel) + " CCxS " + std::to_string(k.ccs) +
                                 ", " + k.pin.name();
        chip::Chip c;
        capture_setup(c, k.timer, k.channel, 1);
        const unsigned shift = 8 * ((k.channel - 1) % 2);
        c.write(tim(k.timer, k.channel <= 2 ? CCMR1 : CCMR2), 2, k.ccs << shift);
        drive(c, k.pin, Level::High, 400);
        EXPECT_EQ((c.peek(tim(k.timer, SR)) & ccif(k.channel)) != 0, k.captures) << what;
        if (k.captures) {
            EXPECT_EQ(c.peek(tim(k.timer, ccr(k.channel))), 300u) << what;
        }
        if (k.ccs != 3) {
            EXPECT_TRUE(c.reports().empty()) << what;
            continue;
        }
        // TRC (the slave-mode trigger) is named, as on TIM1: the capture from it is not modelled
        ASSERT_EQ(c.reports().size(), 1u) << what;
        EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
        const std::string note = "TIM" + std::to_string(k.timer) + "_CCMR" +
                                 std::to_string(k.channel <= 2 ? 1 : 2) + ".CC" +
                                 std::to_string(k.channel) + "S = 3 (input from TRC)";
        EXPECT_NE(c.reports()[0].text.find(note), std::string::npos) << c.reports()[0].text;
    }
}

TEST(ChipCapture, the_write_that_turns_on_a_capture_through_the_input_filter_is_reported) {
    struct Case {
        std::uint32_t reg;
        std::uint16_t ccmr, ccer;  // written in this order
        const char* text;          // what the one report says; "" for none
    };
    const Case cases[] = {
        {CCMR1, 0x0031, 0x0001,
         "IC1F = 3 (TIMx_CCMR1 bits 7:4): the input filter is not modelled, IC1 captures the "
         "unfiltered TI1"},
        {CCMR1, 0xF100, 0x0010, "IC2F = 15 (TIMx_CCMR1 bits 15:12)"},
        {CCMR2, 0x3102, 0x0100,
         "IC4F = 3 (TIMx_CCMR2 bits 15:12): the input filter is not "
         "modelled, IC3 captures the unfiltered TI4"},
        {CCMR2, 0x0032, 0x0100, ""},  // IC3 from TI4, whose filter is off
        {CCMR1, 0x0031, 0x0000, ""},  // the capture is off
        // CC1S 11 (TRC) has a note of its own: ccxs_10_takes_the_neighbours_input_and_11_...
        {CCMR1, 0x0D0D, 0x0011, ""},  // ICxPSC: modelled
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(2, k.reg), 2, k.ccmr);
        c.write(tim(2, CCER), 2, k.ccer);
        c.write(tim(2, CCER), 2, k.ccer | 0x2222u);  // CCxP changed: not reported again
        c.write(tim(2, k.reg), 2, k.ccmr);
        if (*k.text == '\0') {
            EXPECT_TRUE(c.reports().empty()) << c.reports().front().text;
            continue;
        }
        ASSERT_EQ(c.reports().size(), 1u) << k.ccmr;
        EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
        EXPECT_EQ(c.reports()[0].addr, tim(2, CCER));
        EXPECT_NE(c.reports()[0].text.find(k.text), std::string::npos) << c.reports()[0].text;
    }
    // The capture itself still happens, unfiltered.
    chip::Chip c;
    capture_setup(c, 2, 1, 1);
    c.write(tim(2, CCMR1), 2, 0x0031);
    EXPECT_EQ(c.reports().size(), 1u);
    drive(c, {Port::A, 0}, Level::High, 400);
    EXPECT_EQ(c.read(tim(2, CCR1), 2), 300u);
}
