// The exception controller through the registers that feed it (NVIC ISER/ISPR/IPR, SCB
// ICSR/SHCSR/SHPR/AIRCR) and the calls the core makes: the candidate by priority and by number,
// PRIGROUP's group and sub-priority, the masks, the tail-chain candidate, and ICSR, IABR and
// SHCSR read with no core at all.
#include "exception_controller.h"

#include <algorithm>
#include <random>
#include <vector>

#include "model_fixture.h"
#include "nvic.h"
#include "scb.h"

using namespace model_test;

namespace {

constexpr std::uint32_t SCB_ICSR = 0xE000ED04, SCB_SHPR1 = 0xE000ED18, NVIC_IABR0 = 0xE000E300;
constexpr std::uint32_t PENDSVSET = 1u << 28, PENDSTSET = 1u << 26, NMIPENDSET = 1u << 31;
constexpr std::uint32_t BUSFAULTENA = 1u << 17, BUSFAULTPENDED = 1u << 14;

chip::ExceptionController& controller(chip::Chip& c) {
    return c.device<chip::Nvic>().controller();
}

// The priority byte of exception n, by its register: NVIC_IPR for an interrupt, SHPR1-3 else.
void set_priority(chip::Chip& c, unsigned n, std::uint8_t value) {
    c.write(n >= chip::kIrq0 ? NVIC_IPR + (n - chip::kIrq0) : SCB_SHPR1 + (n - 4), 1, value);
}

// Interrupt n (an exception number) enabled and pended, at the priority given.
void pend_irq(chip::Chip& c, unsigned n, std::uint8_t prio) {
    const unsigned irq = n - chip::kIrq0;
    set_priority(c, n, prio);
    c.write(NVIC_ISER0 + 4 * (irq / 32), 4, 1u << (irq % 32));
    c.write(NVIC_ISPR0 + 4 * (irq / 32), 4, 1u << (irq % 32));
}

void set_prigroup(chip::Chip& c, unsigned prigroup) {
    c.write(SCB_AIRCR, 4, 0x05FA0000u | (prigroup << 8));
}

}  // namespace

TEST(ExceptionController, candidate_goes_by_priority_value_then_by_number) {
    struct Pend {
        unsigned n;
        std::uint8_t prio;
    };
    struct Case {
        const char* what;
        std::vector<Pend> irqs;
        std::uint32_t icsr;  // system exceptions pended through ICSR, at the priorities below
        std::uint8_t pendsv_prio, systick_prio;
        unsigned want;
    };
    const Case cases[] = {
        {"the lower value first", {{46, 0x20}, {45, 0x40}}, 0, 0, 0, 46},
        {"one value: the lower number", {{46, 0x20}, {45, 0x20}}, 0, 0, 0, 45},
        {"PendSV before IRQ 0 at one value", {{16, 0x20}}, PENDSVSET, 0x20, 0, 14},
        {"IRQ 0 before SysTick at a lower value", {{16, 0x00}}, PENDSTSET, 0, 0x10, 16},
        {"NMI before everything", {{16, 0x00}}, NMIPENDSET | PENDSVSET, 0, 0, 2},
        {"nothing pending", {}, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        for (const Pend& p : k.irqs) pend_irq(c, p.n, p.prio);
        set_priority(c, chip::kPendSv, k.pendsv_prio);
        set_priority(c, chip::kSysTick, k.systick_prio);
        c.write(SCB_ICSR, 4, k.icsr);
        EXPECT_EQ(controller(c).candidate({}), k.want) << k.what;
        EXPECT_EQ(controller(c).first_pending(), k.want) << k.what;
    }
}

TEST(ExceptionController, candidate_follows_enable_priority_and_fault_enable_writes) {
    chip::Chip c;
    chip::ExceptionController& x = controller(c);
    pend_irq(c, 46, 0x40);
    pend_irq(c, 45, 0x80);
    EXPECT_EQ(x.candidate({}), 46u);
    set_priority(c, 45, 0x10);  // a priority write makes the kept candidate stale
    EXPECT_EQ(x.candidate({}), 45u);
    c.write(NVIC_ICER0, 4, 1u << 29);  // IRQ 29 disabled: pending still, but not a candidate
    EXPECT_EQ(x.candidate({}), 46u);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), (1ull << 29) | (1ull << 30));
    c.write(NVIC_ICPR0, 4, 1u << 30);
    EXPECT_EQ(x.candidate({}), 0u);
    // A pended BusFault counts only while BUSFAULTENA is set.
    c.write(SCB_SHCSR, 4, BUSFAULTPENDED);
    EXPECT_EQ(x.candidate({}), 0u);
    c.write(SCB_SHCSR, 4, BUSFAULTPENDED | BUSFAULTENA);
    EXPECT_EQ(x.candidate({}), chip::kBusFault);
    EXPECT_TRUE(x.fault_enabled(chip::kBusFault));
    EXPECT_FALSE(x.fault_enabled(chip::kUsageFault));
}

// PRIGROUP n: bits 7:n+1 are the group priority, which alone decides pre-emption.
TEST(ExceptionController, prigroup_splits_group_and_sub_priority) {
    struct Case {
        unsigned prigroup;
        std::uint8_t active_prio, pending_prio;
        bool preempts;
    };
    const Case cases[] = {
        {0, 0x50, 0x40, true},   // bits 7:1 group: 0x40 < 0x50
        {4, 0x60, 0x40, true},   // bits 7:5 group: 0x40 < 0x60
        {4, 0x50, 0x40, false},  // bits 7:5 group: both 0x40
        {5, 0x50, 0x40, false},  // bits 7:6 group: both 0x40, the sub-priority does not pre-empt
        {5, 0x50, 0x30, true},   // group 0x00 < 0x40
        {7, 0xF0, 0x00, false},  // no group bits: nothing pre-empts an active exception
        {6, 0x80, 0x70, true},   // bit 7 group: 0x00 < 0x80
    };
    for (const Case& k : cases) {
        chip::Chip c;
        chip::ExceptionController& x = controller(c);
        set_prigroup(c, k.prigroup);
        pend_irq(c, 20, k.active_prio);
        ASSERT_EQ(x.candidate({}), 20u);
        x.acknowledge(20);  // entry: IRQ 4 active
        pend_irq(c, 21, k.pending_prio);
        const chip::CoreState in_handler{20, false, false, 0};
        EXPECT_EQ(x.candidate(in_handler), k.preempts ? 21u : 0u)
            << "PRIGROUP " << k.prigroup << std::hex << " active 0x" << +k.active_prio
            << " pending 0x" << +k.pending_prio;
        EXPECT_EQ(x.execution_priority(in_handler), x.group(k.active_prio));
    }
    // Within one group the sub-priority orders the pending ones, then the number.
    chip::Chip c;
    set_prigroup(c, 5);
    pend_irq(c, 20, 0x70);
    pend_irq(c, 22, 0x50);
    pend_irq(c, 21, 0x50);
    EXPECT_EQ(controller(c).first_pending(), 21u);
}

TEST(ExceptionController, masks_hold_off_by_group_priority) {
    struct Case {
        const char* what;
        unsigned prigroup;
        chip::CoreState core;
        unsigned want;         // IRQ 30 pending at 0x40, NMI not
        unsigned vectpending;  // ICSR: BASEPRI and FAULTMASK count, PRIMASK does not
    };
    const Case cases[] = {
        {"no mask", 0, {}, 46, 46},
        {"BASEPRI at the same value", 0, {0, false, false, 0x40}, 0, 0},
        {"BASEPRI above it", 0, {0, false, false, 0x50}, 46, 46},
        {"BASEPRI grouped: 0x70 is group 0x40", 5, {0, false, false, 0x70}, 0, 0},
        {"BASEPRI grouped: 0x80 is group 0x80", 5, {0, false, false, 0x80}, 46, 46},
        {"PRIMASK", 0, {0, true, false, 0}, 0, 46},
        {"FAULTMASK", 0, {0, false, true, 0}, 0, 0},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        chip::ExceptionController& x = controller(c);
        set_prigroup(c, k.prigroup);
        pend_irq(c, 46, 0x40);
        EXPECT_EQ(x.candidate(k.core), k.want) << k.what;
        EXPECT_EQ((c.read(SCB_ICSR, 4) >> 12) & 0x1FFu, k.vectpending) << k.what;
    }
    // NMI (-2) goes through FAULTMASK (-1).
    chip::Chip c;
    c.write(SCB_ICSR, 4, NMIPENDSET);
    EXPECT_EQ(controller(c).candidate({0, true, true, 0x10}), chip::kNmi);
}

// Returning from the active one, the pending one that waited becomes the candidate at the
// priority the return leaves: the tail-chain.
TEST(ExceptionController, completing_the_active_one_gives_the_tail_chain_candidate) {
    chip::Chip c;
    chip::ExceptionController& x = controller(c);
    pend_irq(c, 46, 0x40);
    ASSERT_EQ(x.candidate({}), 46u);
    x.acknowledge(46);
    pend_irq(c, 45, 0x80);            // lower urgency: waits
    c.write(SCB_ICSR, 4, PENDSVSET);  // PendSV at 0x40: the same group, waits
    set_priority(c, chip::kPendSv, 0x40);
    EXPECT_EQ(x.candidate({46, false, false, 0}), 0u);
    EXPECT_EQ(x.first_pending(), chip::kPendSv);
    x.complete(46);
    EXPECT_EQ(x.active_count(), 0u);
    EXPECT_EQ(x.candidate({46, false, false, 0}), chip::kPendSv);  // IPSR still 46 at the return
    x.acknowledge(chip::kPendSv);
    x.complete(chip::kPendSv);
    EXPECT_EQ(x.candidate({}), 45u);
    x.acknowledge(45);
    x.complete(45);
    EXPECT_EQ(x.candidate({}), 0u);
}

TEST(ExceptionController, icsr_iabr_and_shcsr_read_the_controller_without_a_core) {
    constexpr std::uint32_t ISRPENDING = 1u << 22, RETTOBASE = 1u << 11;
    chip::Chip c;
    chip::ExceptionController& x = controller(c);
    EXPECT_EQ(c.read(SCB_ICSR, 4), RETTOBASE);  // after reset: thread mode, nothing at all
    c.write(NVIC_ISPR0, 4, 1u << 30);           // pending, not enabled
    EXPECT_EQ(c.read(SCB_ICSR, 4), ISRPENDING | RETTOBASE);
    c.write(NVIC_ISER0, 4, 1u << 30);
    EXPECT_EQ(c.read(SCB_ICSR, 4), ISRPENDING | (46u << 12) | RETTOBASE);
    // The core takes IRQ 30: active, and IPSR 46 the next time it asks.
    ASSERT_EQ(x.candidate({}), 46u);
    x.acknowledge(46);
    x.candidate({46, false, false, 0});
    EXPECT_EQ(c.read(SCB_ICSR, 4), RETTOBASE | 46u);
    EXPECT_EQ(c.read(NVIC_IABR0, 4), 1u << 30);
    // SysTick pre-empts it: two active, RETTOBASE clear; SHCSR shows SYSTICKACT.
    c.write(SCB_SHPR1 + 11, 1, 0x00);
    set_priority(c, 46, 0x40);
    c.write(SCB_ICSR, 4, PENDSTSET);
    ASSERT_EQ(x.candidate({46, false, false, 0}), chip::kSysTick);
    x.acknowledge(chip::kSysTick);
    x.candidate({chip::kSysTick, false, false, 0});
    EXPECT_EQ(c.read(SCB_ICSR, 4), chip::kSysTick);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 1u << 11);
    x.complete(chip::kSysTick);
    x.complete(46);
    x.candidate({});
    EXPECT_EQ(c.read(SCB_ICSR, 4), RETTOBASE);
    EXPECT_EQ(c.read(NVIC_IABR0, 4), 0u);
    EXPECT_EQ(c.device<chip::Scb>().shcsr(), 0u);
}

// The candidate and the active priority it keeps between changes against the same worked out
// from the state alone, over a long random mix of the changes that feed it.
TEST(ExceptionController, kept_candidate_matches_one_worked_out_from_the_state) {
    chip::Chip c;
    chip::ExceptionController& x = controller(c);
    std::mt19937 rng(12345);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto first_from_state = [&] {
        unsigned best = 0;
        int best_prio = 0;
        for (unsigned n = 2; n < chip::kExceptionCount; ++n) {
            const bool pending = n >= chip::kIrq0
                                     ? ((x.irq_pending() & x.irq_enabled()) >> (n - 16)) & 1
                                     : (x.system_pending() >> n) & 1;
            const bool fault = n >= chip::kMemManage && n <= chip::kUsageFault;
            const bool reserved = (n >= 7 && n <= 10) || n == 13;
            if (!pending || reserved || (fault && !x.fault_enabled(n))) continue;
            if (best == 0 || x.priority(n) < best_prio) {
                best = n;
                best_prio = x.priority(n);
            }
        }
        return best;
    };
    auto active_from_state = [&] {
        int p = chip::ExceptionController::kNone;
        for (unsigned n = 1; n < chip::kExceptionCount; ++n) {
            if (x.active(n)) p = std::min(p, x.group_priority(n));
        }
        return p;
    };
    const unsigned systems[] = {2, 3, 4, 5, 6, 11, 12, 14, 15};
    for (int step = 0; step < 5000; ++step) {
        const unsigned irq = pick(chip::kIrqCount);
        const std::uint32_t bit = 1u << (irq % 32), word = 4 * (irq / 32);
        switch (pick(10)) {
            case 0:
                c.write(NVIC_ISPR0 + word, 4, bit);
                break;
            case 1:
                c.write(NVIC_ICPR0 + word, 4, bit);
                break;
            case 2:
                c.write(NVIC_ISER0 + word, 4, bit);
                break;
            case 3:
                c.write(NVIC_ICER0 + word, 4, bit);
                break;
            case 4:
                set_priority(c, pick(2) ? chip::kIrq0 + irq : 4 + pick(12),
                             static_cast<std::uint8_t>(pick(16) << 4));
                break;
            case 5:
                x.pend(systems[pick(9)]);
                break;
            case 6:
                if (pick(8) == 0)
                    set_prigroup(c, pick(8));
                else
                    c.write(SCB_SHCSR, 4, (pick(8) << 16) | (pick(2) << 14));
                break;
            case 7:
            case 8:
                if (const unsigned n = x.first_pending(); n != 0) x.acknowledge(n);
                break;
            default:
                for (unsigned n = 2; n < chip::kExceptionCount; ++n) {
                    if (x.active(n) && pick(2)) {
                        x.complete(n);
                        break;
                    }
                }
                break;
        }
        ASSERT_EQ(x.first_pending(), first_from_state()) << "step " << step;
        ASSERT_EQ(x.active_priority(), active_from_state()) << "step " << step;
    }
}
