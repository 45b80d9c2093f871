// Bit-band aliases, the boot alias of flash, the device signature and the NVIC priorities by
// word (tests/images/memory_map.S).

#include <gtest/gtest.h>

#include "nvic.h"
#include "sim_fixture.h"
#include "simulator.h"

namespace {

TEST(MemoryMap, bit_band_boot_alias_signature_and_priority_words_read_and_write) {
    sim::Simulator s(simtest::test_image("memory_map"));
    ASSERT_EQ(s.run_until_pc("hseon_bb", 100'000), sim::Stop::Reached);
    s.chip().clear_log();
    const std::uint64_t store = s.cycles();
    ASSERT_EQ(s.run_until_pc("done", 100'000), sim::Stop::Reached);
    const std::uint32_t r = s.address_of("results");
    auto word = [&](unsigned off) { return s.read_u32(r + off); };

    // A bit-band write sets HSEON: a read-modify-write of RCC_CR at the store's cycle.
    const auto& log = s.chip().log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].addr, 0x40021000u);
    EXPECT_EQ(log[0].dir, chip::Dir::Read);
    EXPECT_EQ(log[1].addr, 0x40021000u);
    EXPECT_EQ(log[1].dir, chip::Dir::Write);
    EXPECT_EQ(log[1].value, log[0].value | (1u << 16));
    EXPECT_EQ(log[0].cycle, store);
    EXPECT_EQ(log[1].cycle, store);
    EXPECT_TRUE(s.chip().clocks().hse_on);
    EXPECT_EQ(word(4), 1u);  // HSERDY, read through its alias

    EXPECT_EQ(word(8), 1u << 3);  // SRAM bit-band
    EXPECT_EQ(word(12), 1u);

    EXPECT_EQ(word(16), s.image().reset_vector());  // flash at 0
    EXPECT_EQ(word(20), 42u);                       // code run there

    EXPECT_EQ(word(24), 64u);  // F_SIZE: 64 KiB
    EXPECT_NE(word(28) | word(32) | word(36), 0u);
    EXPECT_EQ(word(28), s.chip().peek(0x1FFFF7E8));

    EXPECT_EQ(s.chip().device<chip::Nvic>().priority(28), 0x10);
    EXPECT_EQ(s.chip().device<chip::Nvic>().priority(31), 0x40);
    EXPECT_EQ(word(40), 0x4030u);
    EXPECT_TRUE(s.chip().reports().empty()) << s.chip().reports()[0].text;
}

}  // namespace
