// Playback engine of Tintelle: one sample of the sound table per TIM4 update.
#pragma once

#include <cstdint>

extern "C" {
// The last value sent to the PWM, 0..718.
extern std::uint16_t SortieSon;

// Rewinds playback: the next TIM4 update plays sample 0.
void StartSon(void);
// TIM4 update callback: plays the next sample, or nothing once the table is over.
void CallbackSon(void);
}
