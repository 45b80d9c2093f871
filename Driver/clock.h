// Clock tree: 72 MHz core clock from the 8 MHz crystal through the PLL.
#pragma once

#include <cstdint>

#include "periph.h"

extern "C" {

// Takes SYSCLK from the 8 MHz HSI (reset state) to PLL = HSE x 9 = 72 MHz; APB1 at 36 MHz,
// APB2 at 72 MHz, two flash wait states, prefetch on. Waits for HSERDY and PLLRDY without a
// time-out: without a working crystal it never returns.
void CLOCK_Configure(void);

// Core clock (HCLK) in Hz: always 72 000 000 once CLOCK_Configure has run.
std::uint32_t CLOCK_GetHCLK(void);

// Counter clock of the timer the handle names, in Hz: 72 000 000 for every timer of this
// system (TIM1 on APB2 undivided, TIM2..4 on APB1 / 2 doubled), and for any other handle.
std::uint32_t CLOCK_GetTIMCLK(TimerBlock* Timer);
}
