// The decoder behind the cycle count: instruction lengths and the timing class of each.

#include "cycle_model.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cpu_op.h"

namespace {

using sim::cycle_model::decode;
constexpr unsigned P = sim::cycle_model::kRefill;

struct InsnCase {
    const char* text;
    std::vector<std::uint8_t> bytes;
    unsigned size, cost;
    bool cond;
};

class Decode : public ::testing::TestWithParam<InsnCase> {};

TEST_P(Decode, length_and_cycles_follow_the_timing_table) {
    const InsnCase& c = GetParam();
    const auto i = decode(c.bytes.data(), c.bytes.size(), false);
    EXPECT_EQ(i.size, c.size) << c.text;
    EXPECT_EQ(i.cost, c.cost) << c.text;
    EXPECT_EQ(i.cond_branch, c.cond) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(InsnCase{"ldr r3, [pc, #28]", {0x07, 0x4b}, 2, 2, false},
                      InsnCase{"push {r3, lr}", {0x08, 0xb5}, 2, 3, false},
                      InsnCase{"pop {r4, pc}", {0x10, 0xbd}, 2, 3 + P, false},
                      InsnCase{"bne.n", {0x03, 0xd1}, 2, 1, true},
                      InsnCase{"cbz r3", {0x03, 0xb1}, 2, 1, true},
                      InsnCase{"bx lr", {0x70, 0x47}, 2, 1 + P, false},
                      InsnCase{"bl", {0xff, 0xf7, 0x61, 0xfe}, 4, 1 + P, false},
                      InsnCase{"movw r2, #65534", {0x4f, 0xf6, 0xfe, 0x72}, 4, 1, false},
                      InsnCase{"udiv r0, r0, r1", {0xb0, 0xfb, 0xf1, 0xf0}, 4, 7, false},
                      InsnCase{"umull r0, r1, r2, r3", {0xa2, 0xfb, 0x03, 0x01}, 4, 4, false},
                      InsnCase{"ldrd r2, r3, [r0]", {0xd0, 0xe9, 0x00, 0x23}, 4, 3, false},
                      InsnCase{"ldr.w pc, [sp], #4", {0x5d, 0xf8, 0x04, 0xfb}, 4, 2 + P, false},
                      InsnCase{"stmdb sp!, {r4-r7, lr}", {0x2d, 0xe9, 0xf0, 0x40}, 4, 6, false},
                      InsnCase{"dsb sy", {0xbf, 0xf3, 0x4f, 0x8f}, 4, 2, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DecodeBlock, an_it_block_makes_its_final_branch_conditional) {
    // cmp r0, #1; it eq; bxeq lr
    const std::uint8_t code[] = {0x01, 0x28, 0x08, 0xbf, 0x70, 0x47};
    const auto b = sim::cycle_model::decode_block(0x08000100, code, sizeof code);
    EXPECT_EQ(b.count, 3u);
    EXPECT_TRUE(b.cond_last);
    EXPECT_EQ(b.cost, 3u);  // taken adds the refill when the next block shows it
    EXPECT_EQ(b.cost_before(4), 2u);
    EXPECT_EQ(b.count_before(4), 2u);
}

TEST(DecodeBlock, only_a_lone_branch_to_itself_is_an_idle_loop) {
    const std::uint8_t self[] = {0xfe, 0xe7};
    const std::uint8_t wide_self[] = {0xff, 0xf7, 0xfe, 0xbf};
    const std::uint8_t other[] = {0xfd, 0xe7};  // b to 2 bytes before
    EXPECT_TRUE(sim::cycle_model::decode_block(0x08000100, self, 2).idle);
    EXPECT_TRUE(sim::cycle_model::decode_block(0x08000100, wide_self, 4).idle);
    EXPECT_FALSE(sim::cycle_model::decode_block(0x08000100, other, 2).idle);
}

// A row that an earlier one shadows entirely would never decode anything: each row is the first
// match of some encoding it describes (its value with the free bits set at random).
TEST(InsnTable, every_row_is_the_first_match_of_an_encoding) {
    std::mt19937 rng(1);
    auto reached = [&](const sim::cpu::Row& r, auto first) {
        for (int k = 0; k < 4096; ++k) {
            const std::uint32_t bits = r.value | (static_cast<std::uint32_t>(rng()) & ~r.mask);
            if (&first(bits) == &r) {
                return true;
            }
        }
        return false;
    };
    for (const auto& r : sim::cpu::rows16()) {
        EXPECT_TRUE(reached(r, [](std::uint32_t b) -> const sim::cpu::Row& {
            return sim::cpu::row16(static_cast<std::uint16_t>(b & 0xFFFF));
        })) << r.mnemonic;
    }
    for (const auto& r : sim::cpu::rows32()) {
        EXPECT_TRUE(reached(r, [](std::uint32_t b) -> const sim::cpu::Row& {
            return sim::cpu::row32(static_cast<std::uint16_t>(b >> 16),
                                   static_cast<std::uint16_t>(b & 0xFFFF));
        })) << r.mnemonic;
    }
}

}  // namespace
