// The Pulse example's arithmetic on the host: from the date and duration the channel service
// keeps for a counter counting down with reload 65534, back to the pulse's ticks and microseconds.

#include <gtest/gtest.h>

#include <cstdint>

#include "Impulsion.h"

namespace {

// The counter of TIM2 as the example runs it: `ticks` steps after it read `from`, counting down
// from kReload to 0 and then reloading kReload.
std::uint16_t counter_after(std::uint16_t from, std::uint32_t ticks) {
    const std::uint32_t period = kReload + 1u;
    return static_cast<std::uint16_t>((from + period - ticks % period) % period);
}

// What the channel service keeps: the date, and the falling capture minus it, modulo 65536.
std::uint16_t service_duree(std::uint16_t date, std::uint16_t fall) {
    return static_cast<std::uint16_t>(fall - date);
}

TEST(PulseConversion, the_high_time_comes_back_in_ticks_with_or_without_a_reload_between) {
    const std::uint16_t dates[] = {0, 1, 35, 1499, 1500, 1501, 30000, 65533, kReload};
    const std::uint32_t widths[] = {0, 1, 2, 1500, 18500, 20000, 65000, kReload};
    for (std::uint16_t date : dates) {
        for (std::uint32_t width : widths) {
            const std::uint16_t fall = counter_after(date, width);
            EXPECT_EQ(Impulsion_Ticks(date, service_duree(date, fall), kReload), width)
                << "date " << date << ", " << width << " ticks";
        }
    }
}

TEST(PulseConversion, worked_values_of_a_1500_us_pulse) {
    // 30000 -> 28500: no reload; the duration kept is the complement of 1500
    EXPECT_EQ(Impulsion_Ticks(30000, 64036, kReload), 1500u);
    // 500 -> 0 in 500 ticks, the reload to 65534 in one more, then 999 more down to 64535
    EXPECT_EQ(Impulsion_Ticks(500, 64035, kReload), 1500u);
    // a date of 1499 reaches 0 after 1499 ticks, and the reload value one tick later
    EXPECT_EQ(Impulsion_Ticks(1499, service_duree(1499, 0), kReload), 1499u);
    EXPECT_EQ(Impulsion_Ticks(1499, service_duree(1499, kReload), kReload), 1500u);
    EXPECT_EQ(Impulsion_MicroSec(375), 1500u);  // four microseconds a tick
    EXPECT_EQ(Impulsion_MicroSec(1), 4u);
    EXPECT_EQ(Impulsion_MicroSec(0), 0u);
}

TEST(PulseConversion, the_time_base_is_four_microseconds_a_tick_and_65535_ticks_a_period) {
    // Timer_1234_Init_ff's arithmetic on the period handed to it
    EXPECT_EQ(kPeriodCycles, 18874080u);
    EXPECT_EQ(kPeriodCycles >> 16, 287u);                    // TIM2_PSC
    EXPECT_EQ(kPeriodCycles / (287 + 1) - 1, 65534u);        // TIM2_ARR
    EXPECT_GT(kTicksPerPeriod * kTickCycles, 20'000u * 72);  // a 20 ms frame fits
}

}  // namespace
