// The part's registers in the simulator, on test images: the APB bridge's widening of byte and
// half-word accesses, RCC's reset flags after a software reset, the debug port's pins.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

constexpr std::uint32_t GPIOC_ODR = 0x4001100C;

// PC0-PC15 as a word: bit n high when PCn is.
std::uint32_t port_c(const chip::Chip& c) {
    std::uint32_t v = 0;
    for (std::uint8_t n = 0; n < 16; ++n) {
        if (c.pin({chip::Port::C, n}) == chip::Level::High) v |= 1u << n;
    }
    return v;
}

std::uint32_t word(sim::Simulator& s, std::uint32_t addr) {
    std::uint8_t b[4] = {};
    EXPECT_TRUE(s.peek(addr, b));
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace

TEST(SimChipRegs, strb_and_strh_to_gpioc_odr_are_widened_by_the_apb_bridge) {
    sim::Simulator s(simtest::test_image("apb_widen"));
    ASSERT_EQ(s.run_until_pc("byte", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s.chip().peek(GPIOC_ODR), 0xABABu);  // 0xABABABAB written; ODR keeps 16 bits
    EXPECT_EQ(port_c(s.chip()), 0xABABu);
    ASSERT_EQ(s.run_until_pc("halfword", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s.chip().peek(GPIOC_ODR), 0x1234u);
    EXPECT_EQ(port_c(s.chip()), 0x1234u);
    ASSERT_EQ(s.run_until_pc("done", 100'000), sim::Stop::Reached);
    const std::uint32_t results = s.address_of("results");
    EXPECT_EQ(word(s, results), 0x12u);            // LDRB of ODR + 1
    EXPECT_EQ(word(s, results + 4), 0u);           // LDRH of ODR + 2
    EXPECT_EQ(s.chip().peek(GPIOC_ODR), 0x5A5Au);  // STRB to ODR + 3: every lane
    EXPECT_EQ(port_c(s.chip()), 0x5A5Au);
    EXPECT_EQ(s.chip().refused_count(), 0u);
}

TEST(SimChipRegs, a_software_reset_sets_sftrstf_and_pinrstf_and_keeps_the_power_on_flags) {
    constexpr std::uint32_t RCC_CSR = 0x40021024;
    sim::Simulator s(simtest::test_image("sysreset"));
    EXPECT_EQ(s.chip().peek(RCC_CSR), 0x0C000000u);  // PORRSTF, PINRSTF after power-on
    ASSERT_EQ(s.run_until_pc("stay", 1'000'000), sim::Stop::Reached);  // after two resets
    EXPECT_EQ(s.chip().peek(RCC_CSR), 0x1C000000u);                    // SFTRSTF too
}

TEST(SimChipRegs, the_hse_frequency_option_reaches_the_clock_tree) {
    sim::Options o;
    o.hse_hz = 12'000'000;
    sim::Simulator s(simtest::test_image("uart_hello"), o);
    s.run_for_time(3'000'000);
    EXPECT_EQ(s.chip().clocks().sysclk, 108'000'000u);  // HSE x9
}

TEST(SimChipRegs, pb3_is_held_by_the_debug_port_until_swj_cfg_releases_it) {
    sim::Simulator s(simtest::test_image("swj_pins"));
    const chip::Pin pb3{chip::Port::B, 3};
    const auto pb3_edges = [&] {
        unsigned n = 0;
        for (const chip::PinEdge& e : s.chip().edges()) n += e.pin == pb3;
        return n;
    };
    ASSERT_EQ(s.run_until_pc("held", 100'000), sim::Stop::Reached);
    EXPECT_EQ(pb3_edges(), 0u);
    EXPECT_EQ(s.chip().pin(pb3), chip::Level::Z);   // JTDO, not shifting: the pin floats
    EXPECT_EQ(s.chip().peek(0x40010C0C), 1u << 3);  // GPIOB_ODR took the writes
    ASSERT_EQ(s.run_until_pc("released", 100'000), sim::Stop::Reached);
    EXPECT_EQ(pb3_edges(), 5u);  // high at the release (ODR), then low, high, low, high
    EXPECT_EQ(s.chip().pin(pb3), chip::Level::High);
    ASSERT_EQ(s.chip().reports().size(), 1u);
    EXPECT_NE(s.chip().reports()[0].text.find(
                  "PB3 is held by the debug port (JTDO) until AFIO_MAPR.SWJ_CFG releases it"),
              std::string::npos)
        << s.chip().reports()[0].text;
}
