// The scheduler: the earliest event first, sources with the same cycle in the order they were
// added, whatever the order of the posts.
#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Source : chip::EventSource {
    chip::Scheduler* s = nullptr;
    chip::Scheduler::Slot slot = 0;
    std::vector<std::pair<std::uint64_t, unsigned>>* ran = nullptr;
    std::uint64_t again = 0;  // cycles to the next event after this one, 0: none
    void run_event(std::uint64_t /*until*/) override {
        ran->emplace_back(s->now(), slot);
        s->post(slot, again ? s->now() + again : chip::kNever, chip::kNever);
        again = 0;
    }
};

}  // namespace

TEST(Scheduler, runs_events_in_cycle_then_slot_order_under_random_posts) {
    std::mt19937 rng(8);
    for (int round = 0; round < 200; ++round) {
        chip::Scheduler s;
        std::vector<std::pair<std::uint64_t, unsigned>> ran;
        std::vector<Source> src(6);
        for (auto& x : src) {
            x.s = &s;
            x.ran = &ran;
            x.slot = s.add(x);
        }
        std::vector<std::uint64_t> at(src.size(), chip::kNever);
        for (int i = 0; i < 12; ++i) {  // posts in any order, some moved again, some dropped
            const unsigned k = rng() % src.size();
            at[k] = rng() % 4 == 0 ? chip::kNever : 10 + rng() % 20;
            s.post(src[k].slot, at[k], chip::kNever);
            ASSERT_EQ(s.next(), *std::min_element(at.begin(), at.end()));
            for (unsigned j = 0; j < src.size(); ++j) {
                std::uint64_t others = chip::kNever;
                for (unsigned m = 0; m < src.size(); ++m) {
                    if (m != j) others = std::min(others, at[m]);
                }
                ASSERT_EQ(s.bound(src[j].slot), others);
            }
        }
        const unsigned again = rng() % src.size();  // posts again from its event
        src[again].again = 1 + rng() % 5;
        std::vector<std::pair<std::uint64_t, unsigned>> want;
        for (unsigned k = 0; k < src.size(); ++k) {
            if (at[k] == chip::kNever) continue;
            want.emplace_back(at[k], k);
            if (k == again) want.emplace_back(at[k] + src[k].again, k);
        }
        std::sort(want.begin(), want.end());
        s.advance(40);
        EXPECT_EQ(ran, want) << "round " << round;
        EXPECT_EQ(s.now(), 40u);
        EXPECT_EQ(s.next(), chip::kNever);
    }
}
