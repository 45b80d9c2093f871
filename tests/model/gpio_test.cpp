// GPIO: pin levels from configuration and drivers, set/reset registers, edges.
#include <vector>

#include "model_fixture.h"

using namespace model_test;
using chip::Level;

namespace {
constexpr chip::Pin PC13{chip::Port::C, 13};
constexpr chip::Pin PB1{chip::Port::B, 1};
}  // namespace

TEST(ChipGpio, pin_level_follows_configuration_and_output_data) {
    struct Case {
        unsigned cfg;  // CNF:MODE of PC13
        bool odr;
        Level level;
    };
    const Case cases[] = {
        {0x4, false, Level::Z},                              // floating input (reset)
        {0x0, true, Level::Z},                               // analog
        {0x8, true, Level::High},                            // pull-up
        {0x8, false, Level::Low},                            // pull-down
        {0x1, false, Level::Low},                            // push-pull output
        {0x1, true, Level::High}, {0x3, true, Level::High},  // push-pull, 50 MHz
        {0x5, false, Level::Low},                            // open-drain output driven low
        {0x5, true, Level::Z},                               // open drain, not driven
        {0x9, true, Level::Low},  // alternate function with no peripheral on PC13
        {0xD, true, Level::Low},  // alternate-function open drain, peripheral low
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(GPIOC + ODR, 4, k.odr ? 1u << 13 : 0);
        c.write(GPIOC + CRH, 4, (0x44444444u & ~(0xFu << 20)) | (k.cfg << 20));
        EXPECT_EQ(c.pin(PC13), k.level) << "CNF:MODE " << k.cfg << " ODR " << k.odr;
        EXPECT_EQ((c.read(GPIOC + IDR, 4) >> 13) & 1u, k.level == Level::High ? 1u : 0u);
    }
}

TEST(ChipGpio, bsrr_and_brr_act_on_the_written_ones_only) {
    struct Case {
        std::uint32_t odr, reg, value, want;
    };
    const Case cases[] = {
        {0x0000, BSRR, 0x00000002, 0x0002}, {0x0003, BSRR, 0x00020000, 0x0001},
        {0x0000, BSRR, 0x00020002, 0x0002},  // set wins over reset
        {0x8001, BSRR, 0x80000000, 0x0001}, {0x0003, BRR, 0x00000002, 0x0001},
        {0x0003, BRR, 0x00030000, 0x0003},  // BRR's high half does nothing
    };
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(GPIOB + ODR, 4, k.odr);
        c.write(GPIOB + k.reg, 4, k.value);
        EXPECT_EQ(c.read(GPIOB + ODR, 4), k.want) << std::hex << k.odr << " " << k.value;
        EXPECT_EQ(c.read(GPIOB + k.reg, 4), 0u);  // write-only
    }
}

TEST(ChipGpio, level_changes_are_recorded_with_their_cycle) {
    chip::Chip c;
    clock_all(c);
    std::vector<chip::PinEdge> heard;
    c.set_edge_listener([&heard](const chip::PinEdge& e) { heard.push_back(e); });
    c.advance(10);
    c.write(GPIOB + CRL, 4, 0x44444414);  // PB1 push-pull output: Z -> Low
    c.advance(20);
    c.write(GPIOB + BSRR, 4, 0x2);
    c.write(GPIOB + BSRR, 4, 0x2);  // no change, no edge
    c.advance(35);
    c.write(GPIOB + BRR, 4, 0x2);
    const std::vector<std::pair<std::uint64_t, Level>> want = {
        {10, Level::Low}, {20, Level::High}, {35, Level::Low}};
    std::vector<std::pair<std::uint64_t, Level>> got;
    for (const chip::PinEdge& e : c.edges()) {
        EXPECT_EQ(e.pin, PB1);
        got.emplace_back(e.cycle, e.level);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(heard.size(), 3u);
}

TEST(ChipGpio, output_pins_lists_pins_ever_configured_as_outputs_in_order) {
    chip::Chip c;
    clock_all(c);
    c.write(GPIOB + CRL, 4, 0x44444414);  // PB1
    c.write(GPIOC + CRH, 4, 0x44144444);  // PC13
    c.write(GPIOB + CRL, 4, 0x44444449);  // PB0 now, PB1 back to input
    c.write(GPIOA + CRH, 4, 0x44444448);  // PA8 input with pull: not an output
    const std::vector<chip::Pin> want = {PB1, PC13, {chip::Port::B, 0}};
    EXPECT_EQ(c.output_pins(), want);
    EXPECT_EQ(chip::Pin(PC13).name(), "PC13");
}

TEST(ChipGpio, locked_pins_keep_their_configuration) {
    chip::Chip c;
    clock_all(c);
    const std::uint32_t LCKR = GPIOB + 0x18;
    c.write(LCKR, 4, 0x10002);  // lock PB1: LCKK 1, 0, 1
    c.write(LCKR, 4, 0x00002);
    c.write(LCKR, 4, 0x10002);
    EXPECT_EQ(c.read(LCKR, 4), 0x10002u);
    c.write(GPIOB + CRL, 4, 0x11111111);
    EXPECT_EQ(c.read(GPIOB + CRL, 4), 0x11111141u);
}
