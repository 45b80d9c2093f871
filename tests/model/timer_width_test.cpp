// Timer registers by word as well as by half-word: the same set-up gives the same timer.
#include <vector>

#include "model_fixture.h"
#include "timer.h"

using namespace model_test;

namespace {

struct TimerRun {
    std::vector<std::pair<std::uint64_t, chip::Level>> edges;
    std::vector<std::uint64_t> irq_rises;  // cycles at which TIM3's line was seen high
    std::vector<std::uint32_t> regs;       // CNT, SR, PSC, ARR, CCR3 read at the end
};

// TIM3 channel 3 in PWM mode 1 on PB0, update and CC3 interrupts, every access of `width`
// bytes; the flags are cleared as they come for 10 periods.
TimerRun pwm_run(unsigned width) {
    chip::Chip c;
    clock_all(c);
    c.write(GPIOB + CRL, 4, 0x4444444B);  // PB0 alternate function push-pull
    c.write(tim(3, PSC), width, 1);
    c.write(tim(3, ARR), width, 499);
    c.write(tim(3, 0x3C), width, 100);  // CCR3
    c.write(tim(3, CCMR2), width, 0x0068);
    c.write(tim(3, CCER), width, 0x0100);
    c.write(tim(3, DIER), width, 0x0009);  // UIE, CC3IE
    c.write(tim(3, CR1), width, 0x0001);
    TimerRun r;
    for (int i = 0; i < 20; ++i) {
        c.advance(c.next_irq_event());
        if (c.irq_lines() & (1ull << 29)) r.irq_rises.push_back(c.now());
        c.write(tim(3, SR), width, 0);
    }
    for (const chip::PinEdge& e : c.edges()) r.edges.emplace_back(e.cycle, e.level);
    for (const std::uint32_t off : {CNT, SR, PSC, ARR, 0x3Cu}) {
        r.regs.push_back(c.read(tim(3, off), width));
    }
    EXPECT_TRUE(c.reports().empty()) << c.reports()[0].text;
    return r;
}

}  // namespace

TEST(ChipTimerWidth, a_timer_set_up_by_words_counts_and_interrupts_as_by_half_words) {
    const TimerRun half = pwm_run(2);
    const TimerRun word = pwm_run(4);
    EXPECT_EQ(word.edges, half.edges);
    EXPECT_EQ(word.irq_rises, half.irq_rises);
    EXPECT_EQ(word.regs, half.regs);
    // it really ran: CC3 at step 100 and the update at step 500 of each period; the first
    // period runs with the prescaler of reset (PSC is buffered), the next ones take 1000 cycles
    ASSERT_EQ(half.irq_rises.size(), 20u);
    EXPECT_EQ(half.irq_rises[0], 100u);
    EXPECT_EQ(half.irq_rises[1], 500u);
    EXPECT_EQ(half.irq_rises[2], 700u);
    EXPECT_EQ(half.irq_rises[19], 9500u);
}

TEST(ChipTimerWidth, the_upper_half_of_a_word_reads_0_and_its_write_is_ignored) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(2, ARR), 4, 0xABCD1234);
    EXPECT_EQ(c.read(tim(2, ARR), 4), 0x1234u);
    EXPECT_EQ(c.read(tim(2, ARR), 2), 0x1234u);
    c.write(tim(2, PSC), 4, 0xFFFF0000);
    EXPECT_EQ(c.peek(tim(2, PSC)), 0u);
    c.write(tim(2, CR1), 4, 0x00010000);  // CEN sits in the low half: no start
    EXPECT_EQ(c.device<chip::Timer>(2).next_update(), UINT64_MAX);
    EXPECT_TRUE(c.reports().empty());
    c.read(tim(2, ARR + 2), 2);  // the upper half is no register of its own
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].problem, chip::Problem::UnknownAddress);
}

TEST(ChipTimerWidth, a_read_of_cnt_between_updates_leaves_the_updates_in_place) {
    for (const unsigned width : {2u, 4u}) {
        chip::Chip c;
        clock_all(c);
        c.write(tim(2, ARR), width, 999);
        c.write(tim(2, DIER), width, 1);
        c.write(tim(2, CR1), width, 1);  // an update every 1000 cycles
        for (std::uint64_t k = 1; k <= 5; ++k) {
            ASSERT_EQ(c.next_irq_event(), 1000 * k) << width;
            c.advance(1000 * k);
            c.write(tim(2, SR), width, 0);
            c.advance(1000 * k + 23);
            EXPECT_EQ(c.read(tim(2, CNT), width), 23u) << width;  // a read in the handler
        }
    }
}
