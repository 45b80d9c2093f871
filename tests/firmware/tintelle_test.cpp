// Tintelle on its real image: one sample per TIM4 update, its rescaled value on TIM3_CCR3 and PB0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "simulator.h"
#include "stm32f103.h"

namespace {

using chip::Level;
using chip::Pin;
using chip::Port;

constexpr std::uint64_t kSamplePeriod = 6552;  // 91 us
constexpr std::uint32_t kSamples = 5512;
constexpr std::uint32_t kCcr3 = stm32::TIM3_BASE + stm32::TIM_CCR3;

class TintelleTest : public ::testing::Test {
protected:
    TintelleTest() : sim_(fwtest::image_path("Tintelle")) {}

    // Every store to TIM3_CCR3, in order, with its cycle.
    std::vector<chip::Access> ccr3_writes() const {
        std::vector<chip::Access> out;
        for (const chip::Access& a : sim_.chip().log()) {
            if (a.addr == kCcr3 && a.dir == chip::Dir::Write) {
                out.push_back(a);
            }
        }
        return out;
    }

    std::uint64_t counter_start() const { return fwtest::counter_start(sim_); }

    // The rescaling of the engine: (sample + 32768) x 719 >> 16.
    std::uint16_t rescaled(std::uint32_t k) const {
        const auto b = sim_.read_memory(sim_.address_of("Son") + 2 * k, 2);
        const auto sample = static_cast<std::int16_t>(b[0] | (b[1] << 8));
        return static_cast<std::uint16_t>(((sample + 32768) * 719) >> 16);
    }

    sim::Simulator sim_;
};

TEST_F(TintelleTest, plays_each_sample_once_at_its_update_then_holds_the_last) {
    ASSERT_EQ(sim_.run_for_time(560e6), sim::Stop::Reached) << sim_.end().message;
    const auto writes = ccr3_writes();
    ASSERT_EQ(writes.size(), kSamples);
    const std::uint64_t start = counter_start();
    for (std::uint32_t k = 0; k < kSamples; ++k) {
        ASSERT_EQ(writes[k].value, rescaled(k)) << "sample " << k;
        ASSERT_EQ(writes[k].width, 2);
        // interrupt k + 1 comes (k + 1) sample periods after the counter start
        const std::uint64_t update = start + (k + 1) * kSamplePeriod;
        ASSERT_GT(writes[k].cycle, update) << "sample " << k;
        ASSERT_LT(writes[k].cycle, update + 100) << "sample " << k;
    }
    EXPECT_EQ(writes.front().value, 283u);  // sample 0: -6911
    EXPECT_EQ(writes.back().value, 334u);   // sample 5511: -2298
    EXPECT_EQ(sim_.read_u32(sim_.address_of("index")), 2 * kSamples);
    EXPECT_EQ(sim_.read_memory(sim_.address_of("SortieSon"), 2),
              (std::vector<std::uint8_t>{334 & 0xFF, 334 >> 8}));
    EXPECT_EQ(sim_.chip().peek(kCcr3), 334u);
}

TEST_F(TintelleTest, sortieson_is_stored_as_a_word_that_zeroes_the_two_bytes_behind_it) {
    ASSERT_EQ(sim_.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint32_t sortie = sim_.address_of("SortieSon");
    sim_.write_ram(sortie + 2, {0xAA, 0x55});
    // the first callback has stored SortieSon when it hands the value on to the PWM
    ASSERT_EQ(sim_.run_until_pc("PWM_Set_Value_TIM3_Ch3", 100'000), sim::Stop::Reached);
    EXPECT_EQ(sim_.read_memory(sortie, 4), (std::vector<std::uint8_t>{283 & 0xFF, 283 >> 8, 0, 0}));
    EXPECT_EQ(sim_.read_u32(sim_.address_of("index")), 2u);
}

TEST_F(TintelleTest, startson_called_after_the_end_plays_the_sound_again_from_sample_0) {
    ASSERT_EQ(sim_.run_for_time(505e6), sim::Stop::Reached) << sim_.end().message;
    const std::uint32_t index = sim_.address_of("index");
    ASSERT_EQ(sim_.read_u32(index), 2 * kSamples);
    while (sim_.in_handler()) {
        ASSERT_EQ(sim_.run_for(10), sim::Stop::Reached);
    }
    // Call StartSon from main's loop, as thread code would, and let it return there.
    const std::uint32_t loop = sim_.pc();
    sim_.set_reg(sim::Reg::LR, loop | 1u);
    sim_.set_reg(sim::Reg::PC, sim_.address_of("StartSon"));
    ASSERT_EQ(sim_.run_until_pc(loop, sim_.cycles() + 1000), sim::Stop::Reached);
    const std::size_t before = ccr3_writes().size();
    ASSERT_EQ(sim_.run_for(3 * kSamplePeriod), sim::Stop::Reached);
    const auto writes = ccr3_writes();
    ASSERT_EQ(writes.size(), before + 3);
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(writes[before + k].value, rescaled(k)) << "sample " << k;
    }
    EXPECT_EQ(sim_.read_u32(index), 6u);
}

TEST_F(TintelleTest, after_the_sound_pb0_keeps_a_100khz_pwm_high_335_of_720_cycles) {
    ASSERT_EQ(sim_.run_for_time(520e6), sim::Stop::Reached);
    const std::uint64_t from = sim_.cycles();
    ASSERT_EQ(sim_.run_for(720 * 20), sim::Stop::Reached);
    std::vector<chip::PinEdge> edges;
    for (const chip::PinEdge& e : sim_.chip().edges()) {
        if (e.pin == Pin{Port::B, 0} && e.cycle >= from) {
            edges.push_back(e);
        }
    }
    ASSERT_GE(edges.size(), 30u);
    std::size_t k = edges[0].level == Level::High ? 0 : 1;
    for (; k + 2 < edges.size(); k += 2) {
        ASSERT_EQ(edges[k].level, Level::High);
        EXPECT_EQ(edges[k + 1].cycle - edges[k].cycle, 335u);
        EXPECT_EQ(edges[k + 2].cycle - edges[k].cycle, 720u);
    }
}

// Tintelle's engine with a short table (tests/images/son_court.cpp: -32768, 0, 32767, 16384):
// it plays the first LongueurSon samples, and nothing for a length of 0 or below.
struct TableCase {
    const char* image;
    std::uint32_t played;
    friend void PrintTo(const TableCase& c, std::ostream* os) { *os << c.image; }
};

class ShortTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(ShortTable, plays_longueurson_samples_and_none_for_a_length_of_0_or_below) {
    sim::Simulator sim(fwtest::variant_path(GetParam().image));
    ASSERT_EQ(sim.run_until_pc("main", 100'000), sim::Stop::Reached);
    const std::uint64_t start = sim.cycles();
    ASSERT_EQ(sim.run_until(start + 20'000 + 8 * kSamplePeriod), sim::Stop::Reached)
        << sim.end().message;
    const auto exceptions = sim.summary().exceptions;  // TIM4 kept interrupting all along
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].handler, "TIM4_IRQHandler");
    EXPECT_GE(exceptions[0].count, 8u);
    std::vector<std::uint32_t> values;
    for (const chip::Access& a : sim.chip().log()) {
        if (a.addr == kCcr3 && a.dir == chip::Dir::Write) {
            values.push_back(a.value);
        }
    }
    const std::vector<std::uint32_t> all = {0, 359, 718};
    EXPECT_EQ(values, std::vector<std::uint32_t>(all.begin(), all.begin() + GetParam().played));
    EXPECT_EQ(sim.read_u32(sim.address_of("index")), 2 * GetParam().played);
}

INSTANTIATE_TEST_SUITE_P(Tables, ShortTable,
                         ::testing::Values(TableCase{"tintelle_son_3", 3},
                                           TableCase{"tintelle_son_0", 0},
                                           TableCase{"tintelle_son_negatif", 0}),
                         [](const auto& info) { return std::string(info.param.image); });

}  // namespace
