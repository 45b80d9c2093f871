// The Pulse example fed real pulses on PA0, driven from outside: TIM2 channel 1 captures both
// edges of each pulse, and the image publishes the high time in microseconds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "simulator.h"
#include "stm32f103.h"

namespace {

using chip::Level;
using chip::Pin;
using chip::Port;

constexpr Pin kPa0{Port::A, 0};
constexpr std::uint32_t kTickUs = 4;      // the example's TIM2 tick: PSC + 1 = 288 cycles at 72 MHz
constexpr std::uint16_t kCc1p = 1u << 1;  // TIM2_CCER: the falling edge is the one taken

sim::PinDrive pulses(double high_ns, double low_ns, double from_ns) {
    sim::PinDrive d;
    d.pin = kPa0;
    d.high_ns = high_ns;
    d.low_ns = low_ns;
    d.from_ns = from_ns;
    return d;
}

class PulseDrive {
public:
    explicit PulseDrive(sim::PinDrive d)
        : sim_(fwtest::image_path("Pulse"), {.keep_log = false, .drives = {std::move(d)}}) {}

    std::uint32_t global(const char* name) const { return sim_.read_u32(sim_.address_of(name)); }
    std::uint32_t measured() const { return global("DureePulseMicroSec"); }
    std::uint32_t edges() const { return global("NombreFronts"); }
    std::uint16_t ccer() const {
        return static_cast<std::uint16_t>(sim_.chip().peek(stm32::TIM2_BASE + stm32::TIM_CCER));
    }
    void run_to(double ns) {
        ASSERT_EQ(sim_.run_for_time(ns), sim::Stop::Reached) << sim_.end().message;
    }

    sim::Simulator sim_;
};

}  // namespace

TEST(PulseDrive, a_1500_us_pulse_every_20_ms_reads_1500_us_and_each_edge_is_taken_over_50) {
    PulseDrive p(pulses(1500e3, 18500e3, 10e6));
    for (unsigned k = 0; k < 50; ++k) {
        const double rise = 10e6 + 20e6 * k;
        p.run_to(rise + 750e3);  // mid-pulse: the rising edge taken, the falling one awaited
        EXPECT_EQ(p.edges(), 2 * k + 1) << "pulse " << k;
        EXPECT_EQ(p.ccer() & kCc1p, kCc1p) << "pulse " << k;
        p.run_to(rise + 10e6);  // mid-gap: the falling edge taken, the pulse published
        EXPECT_EQ(p.edges(), 2 * k + 2) << "pulse " << k;
        EXPECT_EQ(p.ccer() & kCc1p, 0u) << "pulse " << k;
        EXPECT_LE(std::abs(static_cast<int>(p.measured()) - 1500), static_cast<int>(kTickUs))
            << "pulse " << k;
    }
    EXPECT_EQ(p.measured(), 1500u);  // 108000 cycles apart: 375 ticks exactly
    EXPECT_FALSE(p.sim_.ended());
    EXPECT_TRUE(p.sim_.chip().reports().empty());
}

TEST(PulseDrive, a_pulse_shorter_than_a_tick_reads_0_or_1_tick_and_none_leaves_0) {
    struct Case {
        const char* what;
        sim::PinDrive drive;
        std::uint32_t edges;
        std::vector<std::uint32_t> reads;  // the values it may publish
    };
    sim::PinDrive low;
    low.pin = kPa0;
    low.changes = {{0.0, Level::Low}};
    const Case cases[] = {
        // its falling edge comes while main is on its way back to WFI
        {"2 us", pulses(2e3, 20e6 - 2e3, 10e6), 20, {0, kTickUs}},
        {"3 us", pulses(3e3, 20e6 - 3e3, 10e6), 20, {0, kTickUs}},
        {"held low", low, 0, {0}},
        {"undriven", {}, 0, {0}},
    };
    for (const Case& k : cases) {
        sim::PinDrive d = k.drive;
        if (d.changes.empty() && d.high_ns == 0) {  // no drive at all
            sim::Simulator s(fwtest::image_path("Pulse"), {.keep_log = false});
            ASSERT_EQ(s.run_for_time(200e6), sim::Stop::Reached) << s.end().message;
            EXPECT_EQ(s.read_u32(s.address_of("DureePulseMicroSec")), 0u) << k.what;
            continue;
        }
        PulseDrive p(d);
        p.run_to(200e6);  // ten pulses
        EXPECT_EQ(p.edges(), k.edges) << k.what;
        EXPECT_NE(std::find(k.reads.begin(), k.reads.end(), p.measured()), k.reads.end())
            << k.what << ": " << p.measured();
        EXPECT_FALSE(p.sim_.ended()) << k.what;
        EXPECT_TRUE(p.sim_.chip().reports().empty()) << k.what;
    }
}

// A run with drive d until `until_ns`: the first cycle after `after_ns` at which the code at
// `where` starts (a symbol, plus the offset of the first halfword `insn` found in it when
// given), as a time, `offset` cycles on.
double first_run_of(const sim::PinDrive& d, const char* where, std::uint16_t insn, double after_ns,
                    double until_ns, int offset) {
    sim::Simulator s(fwtest::image_path("Pulse"), {.keep_log = false, .drives = {d}});
    const sim::Symbol fn = *s.symbol(where);
    std::uint32_t addr = fn.addr;
    if (insn != 0) {
        const std::vector<std::uint8_t> code = s.read_memory(fn.addr, fn.size);
        std::uint32_t at = 0;
        while (at + 1 < code.size() && (code[at] | code[at + 1] << 8) != insn) at += 2;
        addr += at;
    }
    std::uint64_t hit = 0;
    s.add_breakpoint(addr, [&](std::uint32_t, std::uint64_t c) {
        if (hit == 0 && s.time_ns(c) > after_ns) hit = c;
    });
    EXPECT_EQ(s.run_for_time(until_ns), sim::Stop::Reached);
    EXPECT_NE(hit, 0u) << where;
    return s.time_ns(hit + static_cast<std::uint64_t>(offset));
}

// An edge that falls inside a PUSH (a store multiple: Impulsion_Publier's first instruction)
// is taken at its own cycle: the instruction is interrupted there, and the core does not jump
// to the next event.
TEST(PulseDrive, an_edge_during_a_store_multiple_is_taken_at_its_cycle) {
    sim::PinDrive d;
    d.pin = kPa0;
    d.changes = {{0.0, Level::Low}, {10e6, Level::High}};
    const double fall = first_run_of(d, "Impulsion_Publier", 0, 10e6, 11e6, 2);  // 2nd store
    d.changes.emplace_back(fall, Level::Low);
    sim::Simulator s(fwtest::image_path("Pulse"), {.keep_log = false, .drives = {d}});
    std::vector<sim::ExceptionEvent> entries;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) entries.push_back(e);
    });
    ASSERT_EQ(s.run_for_time(12e6), sim::Stop::Reached);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].taken_at, s.cycle_at(fall));
    EXPECT_EQ(s.read_u32(s.address_of("NombreFronts")), 2u);
}

// The edge that ends a pulse, taken just before main's WFI (after its test of the edge count),
// is published all the same: the test and WFI run with PRIMASK set, and WFI does not sleep
// through the pending interrupt.
TEST(PulseDrive, an_edge_just_before_wfi_is_not_slept_through) {
    sim::PinDrive d;
    d.pin = kPa0;
    // a 1500 us pulse, published; then a pulse whose falling edge comes one cycle before WFI
    d.changes = {{0.0, Level::Low}, {10e6, Level::High}, {11.5e6, Level::Low}, {30e6, Level::High}};
    const double fall = first_run_of(d, "Impulsion_Attendre", 0xBF30, 30e6, 31e6, -1);
    d.changes.emplace_back(fall, Level::Low);
    PulseDrive p(d);
    p.run_to(31e6);
    EXPECT_EQ(p.edges(), 4u);
    EXPECT_LE(p.measured(), kTickUs) << "the second pulse, of about 2 us";
}
