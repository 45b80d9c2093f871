// The core's own registers in the model: SysTick, the system control block beyond priorities,
// the debug counter, the software trigger, the device signature, and the widths the
// architecture allows for priority and fault status registers.
#include "model_fixture.h"
#include "nvic.h"
#include "scb.h"
#include "systick.h"

using namespace model_test;

namespace {

constexpr std::uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018,
                        SYST_CALIB = 0xE000E01C;
constexpr std::uint32_t SCB_CPUID = 0xE000ED00, SCB_ICSR = 0xE000ED04, SCB_VTOR = 0xE000ED08,
                        SCB_SCR = 0xE000ED10, SCB_CCR = 0xE000ED14, SCB_SHPR3 = 0xE000ED20,
                        SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C, SCB_BFAR = 0xE000ED38;
constexpr std::uint32_t NVIC_STIR = 0xE000EF00;
constexpr std::uint32_t DEMCR = 0xE000EDFC, DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;
constexpr std::uint32_t F_SIZE = 0x1FFFF7E0, U_ID = 0x1FFFF7E8;
constexpr std::uint32_t ENABLE = 1, TICKINT = 2, CLKSOURCE = 4, COUNTFLAG = 1u << 16;

// A chip whose system timer counts down from reload, started at cycle t0 with CVR cleared.
void start_systick(chip::Chip& c, std::uint32_t reload, std::uint32_t ctrl, std::uint64_t t0) {
    c.advance(t0);
    c.write(SYST_RVR, 4, reload);
    c.write(SYST_CVR, 4, 0);
    c.write(SYST_CSR, 4, ctrl);
}

}  // namespace

TEST(ChipSysTick, pends_its_exception_every_reload_plus_one_ticks_of_its_clock) {
    struct Case {
        std::uint32_t reload, ctrl;
        std::uint64_t t0, first, period, tick;
    };
    const Case cases[] = {
        {71999, ENABLE | TICKINT | CLKSOURCE, 100, 100 + 72000, 72000, 1},  // 1 ms at 72 MHz
        {9, ENABLE | TICKINT | CLKSOURCE, 5, 15, 10, 1},
        // HCLK/8: ticks on the multiples of 8; the first after 100 is 104
        {8999, ENABLE | TICKINT, 100, 104 + 8 * 8999, 8 * 9000, 8},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        start_systick(c, k.reload, k.ctrl, k.t0);
        EXPECT_EQ(c.next_irq_event(), k.first);
        EXPECT_TRUE(c.device<chip::SysTick>().will_request());
        c.advance(k.first - k.tick);
        EXPECT_EQ(c.device<chip::Scb>().pending() & (1u << 15), 0u);
        EXPECT_EQ(c.read(SYST_CVR, 4), 1u);
        c.advance(k.first);
        EXPECT_EQ(c.device<chip::Scb>().pending(), 1u << 15) << k.reload;
        EXPECT_EQ(c.read(SYST_CVR, 4), 0u);
        c.device<chip::Scb>().acknowledge(15);
        EXPECT_EQ(c.next_irq_event(), k.first + k.period);
        c.advance(k.first + k.tick);
        EXPECT_EQ(c.read(SYST_CVR, 4), k.reload);  // the tick after 0 loads RELOAD
        c.advance(k.first + 3 * k.period);
        EXPECT_EQ(c.device<chip::Scb>().pending(), 1u << 15);
        EXPECT_TRUE(c.reports().empty());
    }
}

TEST(ChipSysTick, countflag_sets_at_zero_and_clears_when_csr_is_read) {
    chip::Chip c;
    start_systick(c, 99, ENABLE | CLKSOURCE, 0);  // no TICKINT: no exception, no event
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);
    EXPECT_FALSE(c.device<chip::SysTick>().will_request());
    c.advance(99);
    EXPECT_EQ(c.read(SYST_CSR, 4), ENABLE | CLKSOURCE);
    c.advance(100);
    EXPECT_EQ(c.peek(SYST_CSR), ENABLE | CLKSOURCE | COUNTFLAG);  // a look clears nothing
    EXPECT_EQ(c.read(SYST_CSR, 4), ENABLE | CLKSOURCE | COUNTFLAG);
    EXPECT_EQ(c.read(SYST_CSR, 4), ENABLE | CLKSOURCE);
    c.advance(450);  // counted to 0 at 200, 300, 400: one flag
    EXPECT_EQ(c.read(SYST_CSR, 4), ENABLE | CLKSOURCE | COUNTFLAG);
    c.write(SYST_CVR, 4, 1234);  // any write clears counter and flag
    EXPECT_EQ(c.read(SYST_CVR, 4), 0u);
    EXPECT_EQ(c.device<chip::Scb>().pending(), 0u);
    c.advance(475);  // the tick at 451 loads RELOAD, 24 more count down
    EXPECT_EQ(c.read(SYST_CVR, 4), 75u);
    c.write(SYST_CSR, 4, 0);  // stopped: the count stands
    c.advance(1000);
    EXPECT_EQ(c.read(SYST_CVR, 4), 75u);
    EXPECT_EQ(c.read(SYST_CALIB, 4), 9000u);
    EXPECT_EQ(c.read(SYST_RVR, 4), 99u);
}

TEST(ChipScb, cpuid_is_the_cortex_m3_r1p1_and_ccr_resets_with_stkalign_clear) {
    chip::Chip c;
    EXPECT_EQ(c.read(SCB_CPUID, 4), 0x411FC231u);
    EXPECT_EQ(c.read(SCB_CCR, 4), 0u);
    c.write(SCB_CCR, 4, 0xFFFFFFFF);
    EXPECT_EQ(c.read(SCB_CCR, 4), 0x31Bu);  // STKALIGN, BFHFNMIGN, DIV_0_TRP, UNALIGN_TRP, ...
    c.write(SCB_CPUID, 4, 0);
    EXPECT_EQ(c.read(SCB_CPUID, 4), 0x411FC231u);
    c.write(SCB_VTOR, 4, 0xFFFFFFFF);
    EXPECT_EQ(c.device<chip::Scb>().vtor(), 0x3FFFFF80u);
    c.write(SCB_SCR, 4, 0xFF);
    EXPECT_EQ(c.device<chip::Scb>().scr(), 0x16u);  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
}

TEST(ChipScb, icsr_sets_and_clears_pendsv_and_systick_and_pends_nmi) {
    struct Case {
        std::uint32_t write;
        std::uint32_t pending;  // by exception number
        unsigned vectpending;   // the one that goes first: all at priority 0, lowest number
    };
    const Case cases[] = {
        {1u << 28, 1u << 14, 14},  // PENDSVSET
        {1u << 26, 1u << 15, 15},  // PENDSTSET
        {1u << 31, 1u << 2, 2},    // NMIPENDSET
        {(1u << 28) | (1u << 26), (1u << 14) | (1u << 15), 14},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        c.write(SCB_ICSR, 4, k.write);
        EXPECT_EQ(c.device<chip::Scb>().pending(), k.pending);
        EXPECT_EQ(c.read(SCB_ICSR, 4) & 0xFFFFF000u, k.write | (k.vectpending << 12));
        c.write(SCB_ICSR, 4, (1u << 27) | (1u << 25));  // PENDSVCLR, PENDSTCLR
        EXPECT_EQ(c.device<chip::Scb>().pending(), k.pending & (1u << 2));
    }
}

TEST(ChipScb, shcsr_shows_system_exceptions_active_and_pended) {
    chip::Chip c;
    c.device<chip::Scb>().pend(5);                       // an imprecise BusFault waiting
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 1u << 14);  // BUSFAULTPENDED
    c.device<chip::Scb>().acknowledge(5);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 1u << 1);  // BUSFAULTACT
    c.device<chip::Scb>().acknowledge(15);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), (1u << 1) | (1u << 11));  // and SYSTICKACT
    c.device<chip::Scb>().complete(5);
    c.device<chip::Scb>().complete(15);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 0u);
    c.device<chip::Scb>().acknowledge(11);
    c.write(SCB_SHCSR, 4, 0);  // would clear SVCALLACT: refused, the core keeps it
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 1u << 7);
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
}

TEST(ChipScb, fault_status_bits_clear_by_writing_one_at_any_width) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        std::uint32_t value;
        std::uint32_t cfsr_left;
    };
    const std::uint32_t all = 0x02000000u | 0x00008200u | 0x00000082u;  // DIVBYZERO, BFSR, MMFSR
    const Case cases[] = {
        {SCB_CFSR, 4, 0xFFFFFFFF, 0},
        {SCB_CFSR, 1, 0xFF, all & ~0xFFu},              // MMFSR
        {SCB_CFSR + 1, 1, 0x02, all & ~0x0200u},        // PRECISERR only
        {SCB_CFSR + 2, 2, 0x0200, all & ~0x02000000u},  // UFSR: DIVBYZERO
        {SCB_CFSR, 4, 0x00000000, all},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        c.device<chip::Scb>().record_fault(all, 1u << 30, 0x20001000u, 0x40013804u);
        c.write(k.addr, k.width, k.value);
        EXPECT_EQ(c.read(SCB_CFSR, 4), k.cfsr_left) << std::hex << k.addr << " " << k.width;
        EXPECT_EQ(c.read(SCB_CFSR + 2, 2), k.cfsr_left >> 16);
        EXPECT_EQ(c.read(SCB_HFSR, 4), 1u << 30);
        EXPECT_EQ(c.read(SCB_BFAR, 4), 0x40013804u);
        EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
    }
    chip::Chip c;
    c.device<chip::Scb>().record_fault(0, 1u << 30, std::nullopt, std::nullopt);
    c.write(SCB_HFSR, 4, 1u << 30);
    EXPECT_EQ(c.read(SCB_HFSR, 4), 0u);
}

TEST(ChipScb, aircr_sysresetreq_is_a_request_the_core_takes_once) {
    chip::Chip c;
    c.write(SCB_AIRCR, 4, 0x00000004);  // no key
    EXPECT_FALSE(c.device<chip::Scb>().take_reset_request());
    c.write(SCB_AIRCR, 4, 0x05FA0304);
    EXPECT_TRUE(c.device<chip::Scb>().take_reset_request());
    EXPECT_FALSE(c.device<chip::Scb>().take_reset_request());
    EXPECT_EQ(c.device<chip::Scb>().prigroup(), 3u);
    c.write(SCB_AIRCR, 4, 0x05FA0001);  // VECTRESET: for a debugger, refused by name
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_NE(c.reports()[0].text.find("VECTRESET"), std::string::npos);
}

TEST(ChipWidths, priorities_take_byte_halfword_and_word_accesses) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        std::uint32_t value;
    };
    const Case cases[] = {
        {NVIC_IPR + 28, 4, 0x40302010},  // IRQ 28..31
        {NVIC_IPR + 30, 2, 0x4030},     {SCB_SHPR3, 4, 0xF0E000D0},
        {SCB_SHPR3 + 3, 1, 0xF0},  // SysTick, as NVIC_SetPriority writes it
        {SCB_SHPR3 + 2, 2, 0xF0E0},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        c.write(k.addr, k.width, k.value);
        EXPECT_EQ(c.read(k.addr, k.width), k.value) << std::hex << k.addr;
        EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
    }
    chip::Chip c;
    c.write(NVIC_IPR + 28, 4, 0x40302010);
    EXPECT_EQ(c.device<chip::Nvic>().priority(29), 0x20);
    EXPECT_EQ(c.read(NVIC_IPR + 31, 1), 0x40u);
    c.write(SCB_SHPR3 + 3, 1, 0xF0);
    c.write(SCB_SHPR3 + 2, 1, 0x50);
    EXPECT_EQ(c.device<chip::Scb>().system_priority(15), 0xF0);
    EXPECT_EQ(c.device<chip::Scb>().system_priority(14), 0x50);
    EXPECT_EQ(c.read(SCB_SHPR3, 4), 0xF0500000u);
}

TEST(ChipStir, writing_an_irq_number_pends_it) {
    chip::Chip c;
    c.write(NVIC_STIR, 4, 30);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << 30);
    c.write(NVIC_STIR, 4, 43);  // no such interrupt on this part
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << 30);
    EXPECT_TRUE(c.reports().empty());
}

TEST(ChipDwt, cyccnt_counts_cycles_while_trcena_and_cyccntena_are_set) {
    chip::Chip c;
    EXPECT_EQ(c.read(DWT_CTRL, 4), 0x40000000u);  // NUMCOMP 4
    c.write(DWT_CTRL, 4, 1);                      // CYCCNTENA, but TRCENA still clear
    c.advance(100);
    EXPECT_EQ(c.read(DWT_CYCCNT, 4), 0u);
    c.write(DEMCR, 4, 1u << 24);  // TRCENA at 100
    c.advance(350);
    EXPECT_EQ(c.read(DWT_CYCCNT, 4), 250u);
    c.write(DWT_CYCCNT, 4, 0xFFFFFFF0u);
    c.advance(400);
    EXPECT_EQ(c.read(DWT_CYCCNT, 4), 0x22u);  // 0xFFFFFFF0 + 50: wraps at 32 bits
    c.write(DEMCR, 4, 0);
    c.advance(1000);
    EXPECT_EQ(c.read(DWT_CYCCNT, 4), 0x22u);
    c.write(DEMCR, 4, 1u << 24);
    c.write(DWT_CTRL, 4, 0);
    c.advance(2000);
    EXPECT_EQ(c.read(DWT_CYCCNT, 4), 0x22u);
    EXPECT_TRUE(c.reports().empty());
    c.read(0xE0001008, 4);  // CPICNT: not modelled, refused by name
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_NE(c.reports()[0].text.find("DWT"), std::string::npos);
}

TEST(ChipSignature, flash_size_is_64_kib_and_the_unique_id_reads_as_words_or_halfwords) {
    chip::Chip c;
    EXPECT_EQ(c.read(F_SIZE, 2), 64u);
    EXPECT_EQ(c.reg_name(F_SIZE), "ESIG_F_SIZE");
    const std::uint32_t w0 = c.read(U_ID, 4);
    EXPECT_EQ(c.read(U_ID, 2) | (c.read(U_ID + 2, 2) << 16), w0);
    EXPECT_NE(c.read(U_ID + 4, 4), 0u);
    EXPECT_NE(c.read(U_ID + 8, 4), 0u);
    EXPECT_TRUE(c.reports().empty());
    c.write(U_ID, 4, 0);  // read-only
    EXPECT_EQ(c.read(U_ID, 4), w0);
    EXPECT_EQ(c.reports().size(), 1u);
}

TEST(ChipReset, a_system_reset_keeps_time_log_and_pin_record_and_resets_the_blocks) {
    chip::Chip c;
    clock_all(c);
    c.write(GPIOB + CRL, 4, 0x44444434);  // PB1 push-pull output, low
    c.advance(500);
    c.write(GPIOB + BSRR, 4, 1u << 1);
    start_systick(c, 99, ENABLE | TICKINT | CLKSOURCE, 600);
    const std::size_t log = c.log().size(), edges = c.edges().size();
    c.advance(1000);
    c.system_reset();
    EXPECT_EQ(c.now(), 1000u);
    EXPECT_EQ(c.log().size(), log);
    EXPECT_EQ(c.read(RCC_APB2ENR, 4), 0u);
    EXPECT_EQ(c.read(SYST_CSR, 4), 0u);
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);
    EXPECT_EQ(c.device<chip::Scb>().pending(), 0u);
    EXPECT_EQ(c.pin({chip::Port::B, 1}), chip::Level::Z);  // a floating input again
    ASSERT_EQ(c.edges().size(), edges + 1);
    EXPECT_EQ(c.edges().back().cycle, 1000u);
}

TEST(ChipDcb, debug_monitor_and_halting_debug_are_refused_by_name) {
    chip::Chip c;
    c.write(DEMCR, 4, (1u << 24) | (1u << 16));  // TRCENA, MON_EN
    EXPECT_EQ(c.read(DEMCR, 4), 1u << 24);
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_NE(c.reports()[0].text.find("MON_EN"), std::string::npos);
    c.write(0xE000EDF0, 4, 0xA05F0003);  // DHCSR: C_DEBUGEN, C_HALT
    ASSERT_EQ(c.reports().size(), 2u);
    EXPECT_NE(c.reports()[1].text.find("DHCSR"), std::string::npos);
    EXPECT_EQ(c.read(0xE000EDF0, 4), 0u);
}
