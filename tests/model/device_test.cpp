// A device added from outside the model, written only for the tests, goes through the same
// decode, checks, log, scheduler and request lines as the chip's own blocks.
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "counter_device.h"
#include "model_fixture.h"
#include "nvic.h"

using namespace model_test;
using chip::Dir;
using chip::Problem;

namespace {

constexpr std::uint32_t CTR = kCtrBase;
constexpr std::uint32_t CTR_CR = CTR, CTR_CNT = CTR + 4, CTR_TOP = CTR + 8, CTR_SR = CTR + 12;
constexpr std::uint32_t CTREN = 1u << 14;  // its clock enable in RCC_APB1ENR

// The one row that adds the device; returns it to look at.
Counter& add_counter(chip::Chip& c) {
    c.add_device(counter_row());
    return c.device<Counter>();
}

// A device that listens to a pin and notes each change it hears, with the cycle it hears it.
class Probe : public chip::Device, public chip::PinListener {
public:
    explicit Probe(chip::Pin p) : pin_(p) {}
    std::vector<chip::RegDesc> registers() const override { return {}; }
    void reset() override { links().pins.listen(pin_, *this); }
    void write(const chip::Reg& /*r*/, std::uint32_t /*v*/) override {}
    std::uint32_t peek(const chip::Reg& /*r*/) const override { return 0; }
    void pin_changed(chip::Pin /*p*/, chip::Level level) override {
        heard.emplace_back(now(), level);
    }
    std::vector<std::pair<std::uint64_t, chip::Level>> heard;

private:
    chip::Pin pin_;
};

}  // namespace

TEST(ChipDevice, a_device_listening_to_a_pwm_pin_hears_each_edge_at_its_cycle) {
    constexpr chip::Pin PB0{chip::Port::B, 0};
    chip::Chip c;
    auto dev = std::make_unique<Probe>(PB0);
    Probe& probe = *dev;
    c.add_device(std::move(dev), {0x40002800, 0x400, "PROBE", {}});
    clock_all(c);
    c.write(GPIOB + CRL, 4, 0x44444449);  // PB0: TIM3 CH3, alternate-function push-pull
    c.write(tim(3, ARR), 2, 99);
    c.write(tim(3, CCMR2), 2, 0x0060);  // PWM mode 1
    c.write(tim(3, CCER), 2, 0x0100);
    c.write(tim(3, CCR1 + 8), 2, 30);
    c.write(tim(3, CR1), 2, 0x0001);  // counting up from 0 at cycle 0
    c.advance(1000);                  // in one go: heard edges are events, at their cycles
    std::vector<std::pair<std::uint64_t, chip::Level>> recorded;
    for (const chip::PinEdge& e : c.edges()) {
        if (e.pin == PB0) recorded.emplace_back(e.cycle, e.level);
    }
    ASSERT_EQ(recorded.size(), 22u);  // low at set-up, high at 0, low at 30, 100, ..., 1000
    EXPECT_EQ(recorded[2], std::make_pair(std::uint64_t{30}, chip::Level::Low));
    EXPECT_EQ(probe.heard, recorded);
}

TEST(ChipDevice, added_device_is_decoded_checked_and_logged_like_the_chip_blocks) {
    chip::Chip c;
    Counter& ctr = add_counter(c);
    EXPECT_EQ(c.reg_name(CTR_TOP), "CTR_TOP");
    c.advance(5);
    c.write(CTR_TOP, 4, 99);  // clock off: dropped
    c.write(RCC_APB1ENR, 4, CTREN);
    c.write(CTR_TOP, 4, 99);
    c.write(CTR_TOP + 1, 1, 0);  // wrong width
    c.read(CTR + 0x10, 4);       // inside the block, no register
    EXPECT_EQ(c.peek(CTR_TOP), 99u);
    EXPECT_EQ(ctr.reads(), 0u);  // peek is no bus access
    EXPECT_EQ(c.read(CTR_TOP, 4), 99u);
    EXPECT_EQ(ctr.reads(), 1u);

    ASSERT_EQ(c.reports().size(), 3u);
    EXPECT_EQ(c.reports()[0].problem, Problem::Unclocked);
    EXPECT_EQ(c.reports()[0].text,
              "write of 32 bits to CTR_TOP (0x40002408) while CTREN is off: dropped");
    EXPECT_EQ(c.reports()[1].problem, Problem::BadWidth);
    EXPECT_EQ(c.reports()[2].problem, Problem::UnknownAddress);
    EXPECT_EQ(c.reports()[2].text,
              "read of 32 bits from 0x40002410: no register of CTR at "
              "offset 0x010");
    const std::vector<chip::Access> want = {
        {5, CTR_TOP, 4, 99, Dir::Write},  {5, RCC_APB1ENR, 4, CTREN, Dir::Write},
        {5, CTR_TOP, 4, 99, Dir::Write},  {5, CTR_TOP + 1, 1, 0, Dir::Write},
        {5, CTR + 0x10, 4, 0, Dir::Read}, {5, CTR_TOP, 4, 99, Dir::Read},
    };
    EXPECT_EQ(c.log(), want);
}

TEST(ChipDevice, added_device_events_are_scheduled_run_and_raise_its_line) {
    chip::Chip c;
    add_counter(c);
    c.write(RCC_APB1ENR, 4, CTREN);
    c.write(NVIC_ISER0 + 4 * (kCtrIrq / 32), 4, 1u << (kCtrIrq % 32));
    c.advance(100);
    c.write(CTR_TOP, 4, 49);
    c.write(CTR_CR, 4, Counter::EN);
    EXPECT_EQ(c.next_event(), 150u);
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);  // WRAPIE clear
    c.write(CTR_CR, 4, Counter::EN | Counter::WRAPIE);
    EXPECT_EQ(c.next_irq_event(), 150u);
    c.advance(149);
    EXPECT_EQ(c.read(CTR_CNT, 4), 49u);
    EXPECT_EQ(c.irq_lines(), 0u);
    const std::uint64_t before = c.events_processed();
    c.advance(150);
    EXPECT_EQ(c.events_processed(), before + 1);
    EXPECT_EQ(c.read(CTR_CNT, 4), 0u);
    EXPECT_EQ(c.read(CTR_SR, 4), Counter::WRAPF);
    EXPECT_EQ(c.irq_lines(), 1ull << kCtrIrq);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << kCtrIrq);  // latched by the NVIC
    EXPECT_EQ(c.next_irq_event(), UINT64_MAX);                     // the flag is up already
    EXPECT_EQ(c.next_event(), 200u);
    c.write(CTR_SR, 4, 0);
    EXPECT_EQ(c.irq_lines(), 0u);
    EXPECT_EQ(c.next_irq_event(), 200u);
    // A timer beside it: both sources' events come in cycle order from the one scheduler.
    c.write(RCC_APB1ENR, 4, CTREN | 0x4);
    c.write(tim(4, ARR), 2, 29);
    c.write(tim(4, CR1), 2, 0x0001);  // TIM4 update at 150 + 30
    EXPECT_EQ(c.next_event(), 180u);
    c.advance(180);
    EXPECT_EQ(c.read(tim(4, SR), 2) & 1u, 1u);
    EXPECT_EQ(c.read(CTR_SR, 4), 0u);
    EXPECT_EQ(c.next_event(), 200u);
}

TEST(ChipDevice, chip_reset_resets_an_added_device_and_its_polls_can_stall) {
    chip::Chip c({.stall_polls = 10, .throw_on_stall = false});
    add_counter(c);
    c.write(RCC_APB1ENR, 4, CTREN);
    c.write(CTR_TOP, 4, 7);
    c.reset();
    c.write(RCC_APB1ENR, 4, CTREN);
    EXPECT_EQ(c.read(CTR_TOP, 4), 0xFFFFFFFFu);
    c.write(CTR_CR, 4, Counter::EN);
    for (int i = 0; i < 20; ++i) c.read(CTR_SR, 4);  // counting: the flag can still come
    EXPECT_FALSE(c.stalled());
    c.write(CTR_CR, 4, 0);
    for (int i = 0; i < 20; ++i) c.read(CTR_SR, 4);
    ASSERT_TRUE(c.stalled());
    EXPECT_EQ(c.stalled()->reg_name, "CTR_SR");
}

TEST(ChipDevice, a_device_that_overlaps_a_block_or_lies_outside_is_refused) {
    chip::Chip c;
    EXPECT_THROW(c.add_device(std::make_unique<Counter>(), {0x40000800, 0x400, "X", {}}),
                 std::invalid_argument);  // TIM4's block
    EXPECT_THROW(c.add_device(std::make_unique<Counter>(), {0x50000000, 0x400, "X", {}}),
                 std::invalid_argument);
    EXPECT_EQ(c.reg_name(0x40000800), "TIM4_CR1");
}
