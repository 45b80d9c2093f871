// TIM1..TIM4 as periodic time bases with update-interrupt callbacks, and PWM output.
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

// Interrupt handlers, entered from the vector table.
void TIM1_UP_IRQHandler(void);
void TIM1_CC_IRQHandler(void);
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);

// Capture/compare callback enables, one byte per timer and channel. The enabling value is 1,
// and 3 for TIM1 channel 3.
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
