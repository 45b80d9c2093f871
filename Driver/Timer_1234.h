// TIM1..TIM4 as periodic time bases with update-interrupt callbacks, capture/compare channels
// with pulse measurement, and PWM output.
#pragma once

#include <cstdint>

#include "periph.h"

extern "C" {

// Starts the timer counting down so that it overflows once per Duree core cycles (as nearly as
// a 16-bit prescaler and reload allow: every duration up to 65535 exactly). The new prescaler
// takes effect at the first update, so the first period is reload + 1 undivided ticks.
// A handle that is none of TIM1..TIM4 is refused: nothing is written.
void Timer_1234_Init_ff(TimerBlock* Timer, std::uint32_t Duree);

// Enables the timer's update interrupt (UIE) and its NVIC line at priority Prio (0 most
// urgent, above 15 counts as 15), with IT_function called at each update. The callback is in
// place before the line is enabled. A handle that is none of TIM1..TIM4 is refused.
void Active_IT_Debordement_Timer(TimerBlock* Timer, std::uint32_t Prio, Callback IT_function);

// Sets the timer up with period Periode (core cycles) and puts channel Voie (1..4) in PWM mode 1,
// output enabled, active high (and MOE on TIM1). Returns the steps of one period, TIMx_ARR + 1.
// Another channel number configures no channel. A handle that is none of TIM1..TIM4 is refused:
// nothing is written and the result is 0.
std::uint16_t PWM_Init_ff(TimerBlock* Timer, int Voie, std::uint32_t Periode);

// Compare value of TIM3 channel 3: one 16-bit store of the low half, no range test.
void PWM_Set_Value_TIM3_Ch3(std::uint32_t Valeur);

// ---- Capture/compare channels (Voie 1..4) ----
// Each refuses a handle that is none of TIM1..TIM4 and a channel outside 1..4: nothing is
// written, and the readers return 0.

// Stores IT_function as the channel's callback, then sets the channel's enable flag to its
// enabling value (1; 3 for TIM1 channel 3), so that the channel service calls it at each event
// of the channel, before the event's measurement. Writes no register. Call it before the
// channel's interrupt is enabled.
void Timer_1234_Callback_Voie_ff(TimerBlock* Timer, int Voie, Callback IT_function);

// Enables the timer's clock and makes the channel an input capture from its own pin (CCxS = 01),
// on the rising edge (CCxP clear), with no input prescaler and no filter, and enables it
// (CCxE). The pin is configured separately, as an input (GPIO_Configure).
void Timer_1234_Capture_Voie_ff(TimerBlock* Timer, int Voie);

// Enables the timer's clock, the channel's interrupt in the timer (CCxIE) and the timer's
// capture/compare line in the NVIC at priority Prio (0 most urgent, above 15 counts as 15): line
// 27 (TIM1_CC) for TIM1; for TIM2..4 their one line, whose priority it sets for the update too.
void Active_IT_Compare_Match_Timer(TimerBlock* Timer, int Voie, std::uint32_t Prio);

// The channel's last date (counter value latched at a service with CCxP 0) and last pulse
// duration (the capture at a service with CCxP 1 minus the date, modulo 65536), in counter
// ticks. Each is one aligned halfword load: an interrupt never leaves it half written.
std::uint16_t Timer_1234_Lire_Date(TimerBlock* Timer, int Voie);
std::uint16_t Timer_1234_Lire_Duree(TimerBlock* Timer, int Voie);

// Interrupt handlers, entered from the vector table.
void TIM1_UP_IRQHandler(void);
void TIM1_CC_IRQHandler(void);
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);

// Capture/compare callback enables, one byte per timer and channel. The enabling value is 1,
// and 3 for TIM1 channel 3; any other value skips the callback (the measurement goes on).
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie1;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie2;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie3;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie4;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie1;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie2;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie3;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie4;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie1;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie2;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie3;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie4;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie1;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie2;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie3;
extern std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie4;
}
