// RCC and FLASH: ready flags, the system clock switch, the clock tree, and polls that can
// never end.
#include <string>

#include "model_fixture.h"

using namespace model_test;

namespace {

constexpr std::uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24, PLLRDY = 1u << 25;

// Reads of RCC_CR until `bit` reads 1, without time passing; returns how many reads showed it 0.
unsigned polls_until(chip::Chip& c, std::uint32_t bit) {
    unsigned zeros = 0;
    while (!(c.read(RCC_CR, 4) & bit)) ++zeros;
    return zeros;
}

// The model run from event to event until `bit` of RCC_CR reads 1: the cycle it first does,
// or UINT64_MAX when no event is left and it never will.
std::uint64_t ready_at(chip::Chip& c, std::uint32_t bit) {
    while (!(c.peek(RCC_CR) & bit)) {
        if (c.next_event() == UINT64_MAX) return UINT64_MAX;
        c.advance(c.next_event());
    }
    EXPECT_EQ(c.read(RCC_CR, 4) & bit, bit);
    return c.now();
}

// HSE on, PLL configured by cfgr (SW bits cleared) and on, then SW taken from cfgr.
void bring_up(chip::Chip& c, std::uint32_t cfgr) {
    c.write(RCC_CFGR, 4, cfgr & ~3u);
    c.write(RCC_CR, 4, c.read(RCC_CR, 4) | HSEON);
    ready_at(c, HSERDY);
    c.write(RCC_CR, 4, c.read(RCC_CR, 4) | PLLON);
    ready_at(c, PLLRDY);
    c.write(RCC_CFGR, 4, cfgr);
}

}  // namespace

TEST(ChipRcc, hserdy_sets_the_start_up_time_after_hseon_in_cycles_of_hclk) {
    struct Case {
        std::uint32_t us;
        bool pll_sysclk;  // SYSCLK from the PLL on HSI/2 x16 (64 MHz) while HSE starts
        std::uint64_t cycles;
    };
    const Case cases[] = {
        {2000, false, 16'000},  // the datasheet's 2 ms at HSI's 8 MHz
        {100, false, 800},
        {2000, true, 128'000},  // at 64 MHz
        {0, false, 0},
    };
    for (const Case& k : cases) {
        chip::Chip c({.hse_startup_us = k.us});
        if (k.pll_sysclk) {
            c.write(RCC_CFGR, 4, 0x380000);  // PLLMUL x16, PLLSRC HSI/2
            c.write(RCC_CR, 4, 0x83 | PLLON);
            ready_at(c, PLLRDY);
            c.write(RCC_CFGR, 4, 0x380002);
            ASSERT_EQ(c.clocks().hclk, 64'000'000u);
        }
        c.advance(c.now() + 10);
        const std::uint64_t t0 = c.now();
        c.write(RCC_CR, 4, c.read(RCC_CR, 4) | HSEON);
        EXPECT_EQ(c.read(RCC_CR, 4) & HSERDY, 0u);  // not at the cycle of the write
        if (k.cycles > 0) {
            c.advance(t0 + k.cycles - 1);
            EXPECT_EQ(c.read(RCC_CR, 4) & HSERDY, 0u) << k.us;
        }
        EXPECT_EQ(ready_at(c, HSERDY), t0 + k.cycles) << k.us;
        EXPECT_EQ(c.read(RCC_CIR, 4) & 0x8, 0x8u);  // HSERDYF
    }
}

TEST(ChipRcc, pllrdy_follows_pllon_once_its_source_is_ready) {
    chip::Chip c({.hse_startup_us = 100, .pll_lock_us = 50});
    c.write(RCC_CFGR, 4, 0x10000);  // PLLSRC = HSE
    c.write(RCC_CR, 4, 0x83 | PLLON);
    EXPECT_EQ(ready_at(c, PLLRDY), UINT64_MAX);  // HSE still off: no lock ever
    c.advance(1000);
    c.write(RCC_CR, 4, c.read(RCC_CR, 4) | HSEON);
    EXPECT_EQ(ready_at(c, HSERDY), 1000u + 800);
    EXPECT_EQ(ready_at(c, PLLRDY), 1000u + 800 + 400);  // the lock counts from HSERDY
}

TEST(ChipRcc, sws_follows_sw_only_once_the_source_is_ready) {
    chip::Chip c({.pll_lock_us = 3});
    c.write(RCC_CFGR, 4, 0x2);  // SW = PLL while the PLL is off
    EXPECT_EQ(c.read(RCC_CFGR, 4) & 0xC, 0u);
    c.write(RCC_CR, 4, 0x83 | PLLON);  // PLL on HSI/2
    c.advance(23);
    EXPECT_EQ(c.read(RCC_CFGR, 4) & 0xC, 0u);
    c.advance(24);  // 3 us at 8 MHz
    EXPECT_EQ(c.read(RCC_CFGR, 4) & 0xC, 0x8u);
    EXPECT_STREQ(c.clocks().sysclk_source, "PLL");
}

TEST(ChipRcc, an_idle_core_skips_to_a_ready_flag_whose_interrupt_is_enabled) {
    chip::Chip c;
    c.write(RCC_CR, 4, 0x83 | HSEON);
    EXPECT_EQ(c.next_event(), 16'000u);
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);  // HSERDYIE clear: no line to wake a core
    c.write(RCC_CIR, 4, 0x800);                 // HSERDYIE
    EXPECT_EQ(c.next_irq_event(), 16'000u);
    c.advance(16'000);
    EXPECT_EQ(c.irq_lines(), 1ull << 5);  // RCC
}

TEST(ChipRcc, no_crystal_stalls_the_hserdy_poll_naming_register_and_bit) {
    chip::Chip c({.crystal = false, .stall_polls = 100});
    c.write(RCC_CR, 4, 0x83 | HSEON);
    try {
        polls_until(c, HSERDY);
        FAIL() << "the poll ended";
    } catch (const chip::Stall& s) {
        EXPECT_EQ(s.addr, RCC_CR);
        EXPECT_EQ(s.reg_name, "RCC_CR");
        EXPECT_EQ(s.bit_name, "HSERDY (bit 17)");
        EXPECT_STREQ(s.what(),
                     "RCC_CR polled 100 times: HSERDY (bit 17) never sets (no crystal on HSE)");
    }
    EXPECT_EQ(c.log().size(), 101u);  // the HSEON write and the 100 polls
}

TEST(ChipRcc, stall_without_throwing_is_flagged_for_the_simulator) {
    chip::Chip c({.crystal = false, .stall_polls = 50, .throw_on_stall = false});
    c.write(RCC_CFGR, 4, 0x10000);
    c.write(RCC_CR, 4, 0x83 | HSEON | PLLON);
    for (int i = 0; i < 49; ++i) c.read(RCC_CR, 4);
    EXPECT_FALSE(c.stalled().has_value());
    c.read(RCC_CR, 4);
    ASSERT_TRUE(c.stalled().has_value());
    EXPECT_EQ(c.stalled()->bit_name, "HSERDY (bit 17)");
}

TEST(ChipRcc, poll_on_a_coming_flag_or_broken_by_a_write_does_not_stall) {
    chip::Chip c({.hse_startup_us = 100, .stall_polls = 100});
    c.write(RCC_CR, 4, 0x83 | HSEON);
    unsigned polls = 0;
    for (std::uint64_t t = 1; !(c.read(RCC_CR, 4) & HSERDY); ++t) {
        ++polls;
        c.advance(t);  // a poll loop of one cycle a read
    }
    EXPECT_EQ(polls, 800u);  // no Stall: the flag was on its way
    EXPECT_FALSE(c.stalled().has_value());

    chip::Chip d({.crystal = false, .stall_polls = 100});
    d.write(RCC_CR, 4, 0x83 | HSEON);
    for (int i = 0; i < 300; ++i) {
        d.read(RCC_CR, 4);
        if (i % 90 == 0) d.write(RCC_CIR, 4, 0);
    }
    EXPECT_FALSE(d.stalled().has_value());
}

TEST(ChipRcc, clock_tree_follows_the_registers) {
    struct Case {
        const char* what;
        std::uint32_t cfgr;  // with SW; 0xFFFFFFFF: reset state
        std::uint32_t sysclk, hclk, pclk1, pclk2, tim1, tim2;
        const char* source;
    };
    const Case cases[] = {
        {"reset: HSI", 0xFFFFFFFF, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000,
         "HSI"},
        {"72 MHz: HSE x9, APB1 /2", 0x1D8402, 72'000'000, 72'000'000, 36'000'000, 72'000'000,
         72'000'000, 72'000'000, "PLL"},
        {"wrong PLLMUL: x8", 0x198402, 64'000'000, 64'000'000, 32'000'000, 64'000'000, 64'000'000,
         64'000'000, "PLL"},
        {"HSE/2 x9", 0x1F8402, 36'000'000, 36'000'000, 18'000'000, 36'000'000, 36'000'000,
         36'000'000, "PLL"},
        {"HSI/2 x16", 0x3C0402, 64'000'000, 64'000'000, 32'000'000, 64'000'000, 64'000'000,
         64'000'000, "PLL"},
        {"AHB /2", 0x1D8482, 72'000'000, 36'000'000, 18'000'000, 36'000'000, 36'000'000, 36'000'000,
         "PLL"},
        {"APB1 /4, APB2 /2", 0x1DA502, 72'000'000, 72'000'000, 18'000'000, 36'000'000, 72'000'000,
         36'000'000, "PLL"},
        {"HSE direct", 0x1D8401, 8'000'000, 8'000'000, 4'000'000, 8'000'000, 8'000'000, 8'000'000,
         "HSE"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        if (k.cfgr != 0xFFFFFFFF) bring_up(c, k.cfgr);
        const chip::ClockTree t = c.clocks();
        EXPECT_EQ(t.sysclk, k.sysclk) << k.what;
        EXPECT_EQ(t.hclk, k.hclk) << k.what;
        EXPECT_EQ(t.pclk1, k.pclk1) << k.what;
        EXPECT_EQ(t.pclk2, k.pclk2) << k.what;
        EXPECT_EQ(t.timclk_apb2, k.tim1) << k.what;
        EXPECT_EQ(t.timclk_apb1, k.tim2) << k.what;
        EXPECT_STREQ(t.sysclk_source, k.source) << k.what;
    }
}

TEST(ChipRcc, pll_settings_are_locked_while_the_pll_runs) {
    chip::Chip c;
    bring_up(c, 0x1D8402);
    c.write(RCC_CFGR, 4, 0x118402);  // PLLMUL x6 requested with the PLL on: ignored
    EXPECT_EQ(c.clocks().pll_mul, 9u);
    EXPECT_EQ(c.clocks().sysclk, 72'000'000u);
}

TEST(ChipRcc, oscillators_driving_the_system_clock_cannot_be_stopped) {
    chip::Chip c;
    bring_up(c, 0x1D8402);
    c.write(RCC_CR, 4, 0);  // HSI may stop; HSE and the PLL feed SYSCLK
    EXPECT_EQ(c.read(RCC_CR, 4), HSEON | HSERDY | PLLON | PLLRDY);
}

TEST(ChipFlash, prftbs_follows_prftbe_and_latency_reads_back) {
    chip::Chip c;
    c.write(FLASH_ACR, 4, 0);
    EXPECT_EQ(c.read(FLASH_ACR, 4), 0u);
    EXPECT_FALSE(c.clocks().prefetch);
    c.write(FLASH_ACR, 4, 0x12);
    EXPECT_EQ(c.read(FLASH_ACR, 4), 0x32u);
    c.write(FLASH_ACR, 4, 0x22);  // PRFTBS is read-only
    EXPECT_EQ(c.read(FLASH_ACR, 4), 0x02u);
    EXPECT_EQ(c.clocks().flash_latency, 2u);
}
