// Blink callback of Flimmer: toggles PB1 at each TIM4 update.
#pragma once

#include <cstdint>

extern "C" {
// 1 after a callback that drove PB1 low, 0 after one that drove it high.
extern std::int32_t FlagCligno;

void timer_callback(void);
}
