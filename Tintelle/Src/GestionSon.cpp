// Playback engine: each TIM4 update takes the next sample of Son, rescales it to the PWM's
// 0..718 and makes it the compare value of TIM3 channel 3 (PB0).

#include "GestionSon.h"

#include "Timer_1234.h"
#include "bruitverre.h"

namespace {
constexpr std::int32_t kOffset = 32768;  // signed sample -> 0..65535
constexpr std::int32_t kScale = 719;     // one less than the 720-step PWM period
constexpr unsigned kShift = 16;          // (0..65535 * 719) >> 16 lies in 0..718
}  // namespace

extern "C" {

[[gnu::section("maram")]] std::uint16_t SortieSon = 0;
// Byte offset from Son of the next sample: even, 0 up to 2 x LongueurSon.
[[gnu::section("maram")]] static volatile std::int32_t index asm("index") = 0;

[[gnu::section("moncode")]] void StartSon(void) {
    index = 0;  // one aligned store: the interrupt sees it wholly before or after
}

[[gnu::section("moncode")]] void CallbackSon(void) {
    const std::int32_t offset = index;
    const std::int32_t end = 2 * LongueurSon;  // read afresh: another table plays unchanged
    if (offset >= end) {
        return;
    }
    const std::int16_t sample = Son[static_cast<std::uint32_t>(offset) / 2];  // never negative
    index = offset + 2;
    const auto value = static_cast<std::uint16_t>(((sample + kOffset) * kScale) >> kShift);
    // SortieSon is stored as a whole word: the value, and zeros in the two bytes behind it that
    // pad maram up to index.
    asm volatile("str %1, [%0]"
                 :
                 : "r"(&SortieSon), "r"(static_cast<std::uint32_t>(value))
                 : "memory");
    PWM_Set_Value_TIM3_Ch3(value);
}
}
