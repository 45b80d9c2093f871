// Pulse measurement on TIM2 channel 1 (PA0): the high time of the input in microseconds, from
// the date and duration that the library's channel service keeps.
#pragma once

#include <cstdint>

// TIM2's time base: one counter tick per 4 microseconds (PSC + 1 = 288 timer-clock cycles at
// 72 MHz), 65535 ticks per period (ARR 65534, 262 ms), so that a 20 ms frame fits in one period
// with room to spare. The tick is longer than the time the channel service takes to turn CC1P
// round after an edge (about 112 core cycles, 1.6 us, from the edge to its TIM2_CCER store), so
// that a pulse shorter than a tick still has its falling edge taken. Timer_1234_Init_ff gets the
// period in core cycles.
inline constexpr std::uint32_t kTickCycles = 288;
inline constexpr std::uint32_t kTicksPerPeriod = 65535;
inline constexpr std::uint32_t kPeriodCycles = kTickCycles * kTicksPerPeriod;  // 262.14 ms
inline constexpr std::uint16_t kReload = kTicksPerPeriod - 1;                  // TIM2_ARR
// What Timer_1234_Init_ff makes of it: prescale = cycles >> 16, reload = cycles / (prescale + 1)
// - 1.
static_assert((kPeriodCycles >> 16) == kTickCycles - 1, "TIM2_PSC would not be 287");
static_assert(kPeriodCycles / kTickCycles - 1 == kReload, "TIM2_ARR would not be 65534");

// Ticks of the high pulse from the channel's date (the counter at the rising edge) and duration
// (the counter at the falling edge minus the date, modulo 65536). The counter counts down from
// `reload` to 0 and then reloads `reload`, so the falling edge finds it below the date, or, when
// it reloaded in between, above: then the reload's missing 65535 - reload values are taken out.
// A pulse shorter than a tick gives 0; a pulse must be shorter than one period.
constexpr std::uint32_t Impulsion_Ticks(std::uint16_t date, std::uint16_t duree,
                                        std::uint16_t reload) {
    const auto fall = static_cast<std::uint16_t>(date + duree);
    if (fall <= date) {
        return static_cast<std::uint32_t>(date - fall);
    }
    return static_cast<std::uint32_t>(date) + reload + 1u - fall;
}

// Microseconds of a tick count at kTickCycles core cycles (72 per microsecond) per tick, to the
// nearest: 4 per tick.
constexpr std::uint32_t Impulsion_MicroSec(std::uint32_t ticks) {
    return (ticks * kTickCycles + 36) / 72;
}

extern "C" {
// The high time of the last complete pulse on PA0, in microseconds; 0 until one has been seen.
extern std::uint32_t DureePulseMicroSec;

// TIM2 channel 1 callback: counts the edges that the channel service takes.
void CallbackFront(void);

// From thread mode: sleeps until the edge count differs from `vus` (the count seen before), and
// returns the count then.
std::uint32_t Impulsion_Attendre(std::uint32_t vus);

// From thread mode, after an interrupt: when the last edge taken ended a pulse, converts the
// channel's date and duration into DureePulseMicroSec.
void Impulsion_Publier(void);
}
