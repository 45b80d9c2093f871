// Pins: the routing of the timer channels to their pins, and levels driven from outside.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "model_fixture.h"
#include "timer.h"

using namespace model_test;
using chip::Level;
using chip::Pin;
using chip::Port;

namespace {

// The pins of the timer channels without remapping, from the part's pin description.
struct Expected {
    unsigned timer, channel;
    const char* pin;
};
constexpr Expected kExpected[] = {
    {1, 1, "PA8"}, {1, 2, "PA9"}, {1, 3, "PA10"}, {1, 4, "PA11"}, {2, 1, "PA0"}, {2, 2, "PA1"},
    {2, 3, "PA2"}, {2, 4, "PA3"}, {3, 1, "PA6"},  {3, 2, "PA7"},  {3, 3, "PB0"}, {3, 4, "PB1"},
    {4, 1, "PB6"}, {4, 2, "PB7"}, {4, 3, "PB8"},  {4, 4, "PB9"},
};

// Timer n's channel c at its pin without remap, as the board's route table has it.
Pin channel_pin(unsigned timer, unsigned channel) {
    const std::string name = "TIM" + std::to_string(timer) + "_CH" + std::to_string(channel);
    const auto r = chip::board::route(chip::board::stm32f103(), name);
    if (!r) throw std::invalid_argument("no route " + name);
    return r->signal->pin;
}

std::vector<Pin> all_pins() {
    std::vector<Pin> v;
    for (unsigned p = 0; p < 5; ++p) {
        for (unsigned n = 0; n < 16; ++n)
            v.push_back({static_cast<Port>(p), static_cast<std::uint8_t>(n)});
    }
    return v;
}

// CNF:MODE of pin p, the other pins of its port keeping theirs.
void configure(chip::Chip& c, Pin p, unsigned cfg) {
    const std::uint32_t port = GPIOA + 0x400 * static_cast<unsigned>(p.port);
    const std::uint32_t reg = port + (p.n < 8 ? CRL : CRH);
    const unsigned shift = 4 * (p.n % 8);
    c.write(reg, 4, (c.read(reg, 4) & ~(0xFu << shift)) | (cfg << shift));
}

// The channel's half of CCMRx set to `half` (CCxS and OCxM), its output enabled.
void set_channel(chip::Chip& c, unsigned timer, unsigned channel, std::uint16_t half) {
    const std::uint32_t ccmr = tim(timer, channel <= 2 ? CCMR1 : CCMR2);
    const unsigned shift = 8 * ((channel - 1) % 2);
    c.write(ccmr, 2, (c.read(ccmr, 2) & ~(0xFFu << shift)) | (half << shift));
    c.write(tim(timer, CCER), 2, c.read(tim(timer, CCER), 2) | (1u << (4 * (channel - 1))));
    if (timer == 1) c.write(tim(1, BDTR), 2, 0x8000);  // MOE
}

std::vector<std::string> pins_at(const chip::Chip& c, Level level) {
    std::vector<std::string> v;
    for (const Pin p : all_pins()) {
        if (c.pin(p) == level) v.push_back(p.name());
    }
    return v;
}

constexpr std::uint16_t kForcedActive = 0x50, kForcedInactive = 0x40, kInput = 0x01;
constexpr unsigned kAfPushPull = 0x9, kPullUpDown = 0x8;

}  // namespace

TEST(ChipPinRouting, the_table_holds_each_channel_at_its_pin) {
    std::size_t channels = 0;
    for (const chip::board::Route& r : chip::board::routes(chip::board::stm32f103())) {
        // the channel outputs CH1..CH4 (CHxN, BKIN and ETR: timer_modes_test.cpp)
        if (r.name.starts_with("TIM") && r.name.size() == 8 && r.name.substr(4, 3) == "_CH") {
            ++channels;
        }
    }
    ASSERT_EQ(channels, std::size(kExpected));
    for (const Expected& e : kExpected) {
        EXPECT_EQ(channel_pin(e.timer, e.channel).name(), e.pin)
            << "TIM" << e.timer << " CH" << e.channel;
    }
}

TEST(ChipPinRouting, each_channel_output_reaches_its_pin_and_no_other) {
    for (const Expected& e : kExpected) {
        chip::Chip c;
        clock_all(c);
        for (const Expected& x : kExpected) {
            configure(c, channel_pin(x.timer, x.channel), kAfPushPull);
        }
        set_channel(c, e.timer, e.channel, kForcedActive);
        EXPECT_EQ(pins_at(c, Level::High), std::vector<std::string>{e.pin})
            << "TIM" << e.timer << " CH" << e.channel;
        set_channel(c, e.timer, e.channel, kForcedInactive);
        EXPECT_TRUE(pins_at(c, Level::High).empty()) << "TIM" << e.timer << " CH" << e.channel;
    }
}

TEST(ChipPinRouting, a_driven_pin_reaches_its_input_channel_and_no_other) {
    for (const Expected& e : kExpected) {
        chip::Chip c;
        clock_all(c);
        for (const Expected& x : kExpected) {
            set_channel(c, x.timer, x.channel, kInput);
            c.drive_pin(channel_pin(x.timer, x.channel), Level::Low, 0);
        }
        const Pin p = channel_pin(e.timer, e.channel);
        EXPECT_EQ(p.name(), e.pin);
        c.drive_pin(p, Level::High, 50);
        c.advance(49);
        EXPECT_EQ(c.device<chip::Timer>(e.timer).input(e.channel - 1), Level::Low);
        c.advance(50);
        for (const Expected& x : kExpected) {
            const Level want = &x == &e ? Level::High : Level::Low;
            EXPECT_EQ(c.device<chip::Timer>(x.timer).input(x.channel - 1), want)
                << "PIN " << e.pin << " driven: TIM" << x.timer << " CH" << x.channel;
        }
    }
}

TEST(ChipDrivenInput, pin_level_and_idr_from_configuration_and_drive) {
    struct Case {
        const char* what;
        unsigned cfg;  // CNF:MODE of PC13
        bool odr;
        Level drive;  // Z: nothing drives it
        Level level;
        bool idr;
    };
    const Case cases[] = {
        {"floating, undriven", 0x4, false, Level::Z, Level::Z, false},
        {"floating, driven high", 0x4, false, Level::High, Level::High, true},
        {"floating, driven low", 0x4, false, Level::Low, Level::Low, false},
        {"pull-up, undriven", 0x8, true, Level::Z, Level::High, true},
        {"pull-up, driven low", 0x8, true, Level::Low, Level::Low, false},
        {"pull-down, undriven", 0x8, false, Level::Z, Level::Low, false},
        {"pull-down, driven high", 0x8, false, Level::High, Level::High, true},
        {"analog, driven high: input buffer off", 0x0, false, Level::High, Level::High, false},
        {"push-pull low wins", 0x1, false, Level::High, Level::Low, false},
        {"open drain pulling low wins", 0x5, false, Level::High, Level::Low, false},
        {"open drain let go, driven high", 0x5, true, Level::High, Level::High, true},
        {"open drain let go, undriven", 0x5, true, Level::Z, Level::Z, false},
    };
    constexpr Pin PC13{Port::C, 13};
    for (const Case& k : cases) {
        chip::Chip c;
        clock_all(c);
        c.write(GPIOC + ODR, 4, k.odr ? 1u << 13 : 0);
        configure(c, PC13, k.cfg);
        c.drive_pin(PC13, k.drive, 0);
        EXPECT_EQ(c.pin(PC13), k.level) << k.what;
        EXPECT_EQ((c.read(GPIOC + IDR, 4) >> 13) & 1u, k.idr ? 1u : 0u) << k.what;
        EXPECT_EQ(c.driven(PC13), k.drive) << k.what;
    }
}

TEST(ChipDrivenInput, an_edge_driven_at_cycle_n_is_seen_at_cycle_n) {
    constexpr Pin PA0{Port::A, 0};
    chip::Chip c;
    clock_all(c);
    configure(c, PA0, kPullUpDown);  // pull-down (ODR 0)
    c.drive_pin(PA0, Level::High, 1000);
    c.drive_pin(PA0, Level::Z, 1500);  // let go: the pull takes it back
    EXPECT_EQ(c.next_event(), 1000u);
    c.advance(999);
    EXPECT_EQ(c.read(GPIOA + IDR, 4) & 1u, 0u);
    c.advance(1000);
    EXPECT_EQ(c.read(GPIOA + IDR, 4) & 1u, 1u);
    EXPECT_EQ(c.next_event(), 1500u);
    c.advance(5000);  // one go across the second edge
    EXPECT_EQ(c.read(GPIOA + IDR, 4) & 1u, 0u);
    EXPECT_EQ(c.next_event(), UINT64_MAX);
    std::vector<std::pair<std::uint64_t, Level>> got;
    for (const chip::PinEdge& e : c.edges()) {
        if (e.pin == PA0) got.emplace_back(e.cycle, e.level);
    }
    const std::vector<std::pair<std::uint64_t, Level>> want = {
        {0, Level::Low}, {1000, Level::High}, {1500, Level::Low}};
    EXPECT_EQ(got, want);
}

TEST(ChipDrivenInput, idle_skipping_stops_at_a_driven_edge) {
    constexpr Pin PA8{Port::A, 8};
    chip::Chip c;
    clock_all(c);
    c.write(tim(4, ARR), 2, 6551);
    c.write(tim(4, DIER), 2, 1);
    c.write(tim(4, CR1), 2, 0x0001);  // an interrupt at 6552
    c.drive_pin(PA8, Level::High, 3000);
    EXPECT_EQ(c.next_irq_event(), 3000u);  // not the update at 6552
    EXPECT_EQ(c.next_event(), 3000u);
    c.advance(c.next_irq_event());  // as an idle core skips
    EXPECT_EQ(c.now(), 3000u);
    EXPECT_EQ(c.pin(PA8), Level::High);
    EXPECT_EQ(c.next_irq_event(), 6552u);
}

TEST(ChipDrivenInput, drives_apply_in_cycle_order_and_a_drive_in_the_past_is_refused) {
    constexpr Pin PB12{Port::B, 12};
    chip::Chip c;
    clock_all(c);
    c.drive_pin(PB12, Level::High, 300);
    c.drive_pin(PB12, Level::Low, 200);
    c.drive_pin(PB12, Level::High, 200);  // same cycle: the later call wins
    c.advance(250);
    EXPECT_EQ(c.pin(PB12), Level::High);
    EXPECT_THROW(c.drive_pin(PB12, Level::Low, 249), std::invalid_argument);
    c.drive_pin(PB12, Level::Low, 250);  // now: at once
    EXPECT_EQ(c.pin(PB12), Level::Low);
    c.advance(400);
    EXPECT_EQ(c.pin(PB12), Level::High);
    c.undrive_pin(PB12, 400);
    EXPECT_EQ(c.pin(PB12), Level::Z);
    c.drive_pin(PB12, Level::High, 900);
    c.reset();  // a reset forgets drives to come
    EXPECT_EQ(c.next_event(), UINT64_MAX);
    EXPECT_EQ(c.driven(PB12), Level::Z);
}

namespace {

// A square wave from cycle `start`: high for `high` cycles, low for `low`; `shift` moves the
// edges to come (as a change of the clock moves a waveform counted in time).
struct Square : chip::DriveSource {
    Square(std::uint64_t start, std::uint64_t high, std::uint64_t low, std::uint64_t* given)
        : start_(start), high_(high), low_(low), given_(given) {}
    std::optional<chip::Drive> pending() const override {
        const std::uint64_t at = start_ + shift + (n_ / 2) * (high_ + low_) + (n_ % 2) * high_;
        return chip::Drive{at, n_ % 2 ? Level::Low : Level::High};
    }
    void applied() override { *given_ = ++n_; }
    std::uint64_t shift = 0;

private:
    std::uint64_t start_, high_, low_, n_ = 0;
    std::uint64_t* given_;
};

}  // namespace

TEST(ChipDrivenInput, a_source_is_asked_for_one_drive_at_a_time_each_an_event) {
    constexpr Pin PA0{Port::A, 0};
    chip::Chip c;
    clock_all(c);
    std::uint64_t applied = 0;
    auto wave = std::make_unique<Square>(1000, 30, 70, &applied);
    Square* w = wave.get();
    c.drive_pin(PA0, std::move(wave));
    EXPECT_EQ(c.next_irq_event(), 1000u);
    c.advance(1000 + 100 * 10'000 - 1);  // in one go: 10 000 periods
    EXPECT_EQ(applied, 20'000u) << "one applied() per edge";
    EXPECT_EQ(c.next_irq_event(), 1000u + 100 * 10'000);
    std::size_t edges = 0;
    bool right = true;
    for (const chip::PinEdge& e : c.edges()) {
        if (!(e.pin == PA0)) continue;
        const std::uint64_t phase = (e.cycle - 1000) % 100;
        right = right &&
                ((e.level == Level::High && phase == 0) || (e.level == Level::Low && phase == 30));
        ++edges;
    }
    EXPECT_EQ(edges, 20'000u);
    EXPECT_TRUE(right);
    // The edges to come move when asked again.
    w->shift = 7;
    c.requeue_drives();
    EXPECT_EQ(c.next_event(), 1000u + 100 * 10'000 + 7);
    c.advance(1000u + 100 * 10'000 + 7 + 30);
    EXPECT_EQ(applied, 20'002u);
    EXPECT_EQ(c.pin(PA0), Level::Low);
    c.reset();  // a reset drops the source
    EXPECT_EQ(c.next_event(), UINT64_MAX);
}
