// Notes of refused accesses stay bounded however long the run, and a poll of an address the
// model refuses is a stall that names the address.
#include "notes.h"

#include <string>

#include "model_fixture.h"

using namespace model_test;
using chip::Dir;
using chip::Problem;

TEST(ChipNotes, a_long_loop_of_refused_accesses_keeps_one_note_per_access_with_its_count) {
    chip::Chip c({.keep_log = false});
    c.write(RCC_APB2ENR, 4, 0x8);  // IOPBEN; the timers stay unclocked
    constexpr unsigned kLoops = 200'000;
    for (unsigned i = 0; i < kLoops; ++i) {
        c.advance(10 * i);
        c.write(tim(4, ARR), 2, i);  // TIM4EN off
        c.read(0x40005000, 4);       // nothing there
        c.read(GPIOB + ODR + 1, 2);  // not aligned
    }
    const auto& r = c.reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].problem, Problem::Unclocked);
    EXPECT_EQ(r[1].problem, Problem::UnknownAddress);
    EXPECT_EQ(r[2].problem, Problem::BadWidth);
    for (const chip::Report& n : r) {
        EXPECT_EQ(n.count, kLoops) << n.text;
        EXPECT_EQ(n.cycle, 0u) << n.text;
        EXPECT_EQ(n.last_cycle, 10u * (kLoops - 1)) << n.text;
    }
    EXPECT_EQ(c.refused_count(), 3u * kLoops);
    EXPECT_FALSE(c.stalled().has_value());  // the reads alternate: no poll
    c.clear_reports();
    EXPECT_EQ(c.refused_count(), 0u);
    EXPECT_TRUE(c.reports().empty());
}

TEST(ChipNotes, notes_of_distinct_accesses_are_capped_and_the_rest_counted_in_the_last) {
    chip::Chip c({.keep_log = false});
    constexpr unsigned kAddrs = 1000;
    for (unsigned i = 0; i < kAddrs; ++i) c.write(0x40005000 + 4 * i, 4, 0);
    for (unsigned i = 0; i < kAddrs; ++i) c.write(0x40005000 + 4 * i, 4, 0);  // seen: counted
    const auto& r = c.reports();
    ASSERT_EQ(r.size(), chip::Notes::kMaxDistinct + 1);
    EXPECT_EQ(r[0].count, 2u);
    EXPECT_EQ(r.back().count, 2u * (kAddrs - chip::Notes::kMaxDistinct));
    EXPECT_EQ(r.back().addr, 0x40005000u + 4 * chip::Notes::kMaxDistinct);
    EXPECT_NE(r.back().text.find("not listed"), std::string::npos) << r.back().text;
    EXPECT_EQ(c.refused_count(), 2u * kAddrs);
}

TEST(ChipNotes, a_poll_of_a_refused_address_stalls_naming_it) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        const char* reg_name;
        const char* says;
    };
    const Case cases[] = {
        {0x40005000, 4, "0x40005000", "no modelled register there"},
        {tim(4, 0x54), 2, "0x40000854", "no register of TIM4 at offset 0x054"},
        {tim(4, SR), 1, "TIM4_SR", "the 8-bit read is refused"},
        {tim(3, CNT), 2, "TIM3_CNT", "TIM3EN is off"},
    };
    for (const Case& k : cases) {
        chip::Chip c({.stall_polls = 500});
        c.write(RCC_APB1ENR, 4, 0x4);  // TIM4EN; TIM3 stays off
        try {
            for (int i = 0; i < 1000; ++i) c.read(k.addr, k.width);
            FAIL() << "no stall at " << std::hex << k.addr;
        } catch (const chip::Stall& s) {
            EXPECT_EQ(s.addr, k.addr);
            EXPECT_EQ(s.reg_name, k.reg_name);
            const std::string what = s.what();
            EXPECT_EQ(what.find(k.reg_name), 0u) << what;
            EXPECT_NE(what.find("polled 500 times"), std::string::npos) << what;
            EXPECT_NE(what.find(k.says), std::string::npos) << what;
        }
        ASSERT_EQ(c.reports().size(), 1u);
        EXPECT_EQ(c.reports()[0].count, 500u);
    }
}
