// Register map of the STM32F103 medium-density part, as far as this firmware uses it.
//
// Plain constexpr addresses and bit masks under the reference manual's names; no register
// structs, so no padding can be miscounted. Every access goes through Driver/reg_access.h with
// the width the register allows: timer and USART registers 16 bits; RCC, FLASH, GPIO,
// NVIC_ISERx and SCB 32 bits; NVIC_IPR one byte per interrupt line.
#pragma once

#include <cstdint>

namespace stm32 {

// ---- Memory ---------------------------------------------------------------------------------
inline constexpr std::uint32_t FLASH_MEM_BASE = 0x08000000;
inline constexpr std::uint32_t SRAM_BASE = 0x20000000;

// ---- Peripheral block bases (a peripheral handle is its block's base address) ----------------
inline constexpr std::uint32_t TIM2_BASE = 0x40000000;
inline constexpr std::uint32_t TIM3_BASE = 0x40000400;
inline constexpr std::uint32_t TIM4_BASE = 0x40000800;
inline constexpr std::uint32_t GPIOA_BASE = 0x40010800;
inline constexpr std::uint32_t GPIOB_BASE = 0x40010C00;
inline constexpr std::uint32_t GPIOC_BASE = 0x40011000;
inline constexpr std::uint32_t GPIOD_BASE = 0x40011400;
inline constexpr std::uint32_t GPIOE_BASE = 0x40011800;
inline constexpr std::uint32_t TIM1_BASE = 0x40012C00;
inline constexpr std::uint32_t TIM8_BASE = 0x40013400;  // only compared with, never accessed
inline constexpr std::uint32_t USART1_BASE = 0x40013800;
inline constexpr std::uint32_t RCC_BASE = 0x40021000;
inline constexpr std::uint32_t FLASH_R_BASE = 0x40022000;

// ---- RCC (32-bit registers) ------------------------------------------------------------------
inline constexpr std::uint32_t RCC_CR = RCC_BASE + 0x00;
inline constexpr std::uint32_t RCC_CFGR = RCC_BASE + 0x04;
inline constexpr std::uint32_t RCC_CIR = RCC_BASE + 0x08;
inline constexpr std::uint32_t RCC_APB2ENR = RCC_BASE + 0x18;
inline constexpr std::uint32_t RCC_APB1ENR = RCC_BASE + 0x1C;

// RCC_CR
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSITRIM_16 = 16u << 3;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

// RCC_CFGR
inline constexpr std::uint32_t RCC_CFGR_SW = 0x3u;                 // system clock switch field
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 0x2u;             // SW = 10: PLL
inline constexpr unsigned RCC_CFGR_HPRE_Pos = 4;                   // AHB prescaler, bits 7:4
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = 0x4u << 8;    // APB1 = HCLK / 2
inline constexpr std::uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x2u << 14;  // ADC = PCLK2 / 6
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLMUL9 = 0x7u << 18;  // PLL input x 9
inline constexpr std::uint32_t RCC_CFGR_USBPRE = 1u << 22;     // USB clock = PLL undivided

// RCC_APB2ENR
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr std::uint32_t RCC_APB2ENR_IOPCEN = 1u << 4;
inline constexpr std::uint32_t RCC_APB2ENR_IOPDEN = 1u << 5;
inline constexpr std::uint32_t RCC_APB2ENR_IOPEEN = 1u << 6;
inline constexpr std::uint32_t RCC_APB2ENR_TIM1EN = 1u << 11;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1u << 14;

// RCC_APB1ENR
inline constexpr std::uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
inline constexpr std::uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;
inline constexpr std::uint32_t RCC_APB1ENR_TIM4EN = 1u << 2;

// ---- FLASH interface (32-bit) ----------------------------------------------------------------
inline constexpr std::uint32_t FLASH_ACR = FLASH_R_BASE + 0x00;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_2 =
    0x2u;  // two wait states (48 < SYSCLK <= 72 MHz)
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;  // prefetch buffer enable

// ---- GPIO (32-bit), offsets from the port base -----------------------------------------------
inline constexpr std::uint32_t GPIO_CRL = 0x00;
inline constexpr std::uint32_t GPIO_CRH = 0x04;
inline constexpr std::uint32_t GPIO_IDR = 0x08;
inline constexpr std::uint32_t GPIO_ODR = 0x0C;
inline constexpr std::uint32_t GPIO_BSRR = 0x10;
inline constexpr std::uint32_t GPIO_BRR = 0x14;

// ---- General-purpose and advanced timers (16-bit), offsets from the timer base --------------
inline constexpr std::uint32_t TIM_CR1 = 0x00;
inline constexpr std::uint32_t TIM_DIER = 0x0C;
inline constexpr std::uint32_t TIM_SR = 0x10;
inline constexpr std::uint32_t TIM_CCMR1 = 0x18;
inline constexpr std::uint32_t TIM_CCMR2 = 0x1C;
inline constexpr std::uint32_t TIM_CCER = 0x20;
inline constexpr std::uint32_t TIM_CNT = 0x24;
inline constexpr std::uint32_t TIM_PSC = 0x28;
inline constexpr std::uint32_t TIM_ARR = 0x2C;
inline constexpr std::uint32_t TIM_CCR1 = 0x34;
inline constexpr std::uint32_t TIM_CCR2 = 0x38;
inline constexpr std::uint32_t TIM_CCR3 = 0x3C;
inline constexpr std::uint32_t TIM_CCR4 = 0x40;
inline constexpr std::uint32_t TIM_BDTR = 0x44;  // TIM1 only

inline constexpr std::uint16_t TIM_CR1_CEN = 1u << 0;
inline constexpr std::uint16_t TIM_CR1_DIR = 1u << 4;  // 1: counting down
inline constexpr std::uint16_t TIM_DIER_UIE = 1u << 0;
inline constexpr std::uint16_t TIM_DIER_CC1IE = 1u << 1;  // CCxIE: bit x
inline constexpr std::uint16_t TIM_SR_UIF = 1u << 0;
inline constexpr std::uint16_t TIM_SR_CC1IF = 1u << 1;
inline constexpr std::uint16_t TIM_SR_CC2IF = 1u << 2;
inline constexpr std::uint16_t TIM_SR_CC3IF = 1u << 3;
inline constexpr std::uint16_t TIM_SR_CC4IF = 1u << 4;
inline constexpr std::uint16_t TIM_BDTR_MOE = 1u << 15;

// CCMRx: each register holds two channels, the second one 8 bits up.
inline constexpr std::uint16_t TIM_CCMR_CCS = 0x0003;       // capture/compare selection
inline constexpr std::uint16_t TIM_CCMR_OCM = 0x0070;       // output compare mode
inline constexpr std::uint16_t TIM_CCMR_OCM_PWM1 = 0x0060;  // OCxM = 110: PWM mode 1
inline constexpr std::uint16_t TIM_CCMR_CHANNEL = 0x00FF;   // the channel's half of the register
// CCxS = 01: input, ICx mapped on TIx, the channel's own input; in input mode the rest of the
// half is ICxPSC (bits 3:2) and ICxF (bits 7:4), 0 for no prescaler and no filter.
inline constexpr std::uint16_t TIM_CCMR_CCS_TI = 0x0001;

// CCER: four bits per channel, CCxE at 4(x-1), CCxP at 4(x-1)+1.
inline constexpr std::uint16_t TIM_CCER_CCE = 0x0001;
inline constexpr std::uint16_t TIM_CCER_CCP = 0x0002;

// ---- USART (16-bit registers), offsets from the USART base -----------------------------------
inline constexpr std::uint32_t USART_SR = 0x00;
inline constexpr std::uint32_t USART_DR = 0x04;
inline constexpr std::uint32_t USART_BRR = 0x08;  // USARTDIV: PCLK / baud rate
inline constexpr std::uint32_t USART_CR1 = 0x0C;
inline constexpr std::uint32_t USART_CR2 = 0x10;
inline constexpr std::uint32_t USART_CR3 = 0x14;

// SR: RXNE clears on a DR read; ORE clears on an SR read followed by a DR read.
inline constexpr std::uint16_t USART_SR_ORE = 1u << 3;
inline constexpr std::uint16_t USART_SR_RXNE = 1u << 5;
inline constexpr std::uint16_t USART_SR_TC = 1u << 6;
inline constexpr std::uint16_t USART_SR_TXE = 1u << 7;
// CR1 (CR2 and CR3 at reset: 1 stop bit, no flow control)
inline constexpr std::uint16_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint16_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint16_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr std::uint16_t USART_CR1_TXEIE = 1u << 7;
inline constexpr std::uint16_t USART_CR1_UE = 1u << 13;

// ---- Cortex-M3 core peripherals ----------------------------------------------------------------
inline constexpr std::uint32_t NVIC_ISER0 = 0xE000E100;  // 32-bit; bit n enables IRQ n
inline constexpr std::uint32_t NVIC_ISER1 = 0xE000E104;  // bit n enables IRQ 32 + n
inline constexpr std::uint32_t NVIC_IPR = 0xE000E400;    // one byte per IRQ, bits 7:4 implemented
inline constexpr std::uint32_t SCB_AIRCR = 0xE000ED0C;
inline constexpr std::uint32_t SCB_SHCSR = 0xE000ED24;

inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_3 = 3u << 8;  // 4 bits group priority, no sub
inline constexpr std::uint32_t SCB_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr std::uint32_t SCB_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr std::uint32_t SCB_SHCSR_USGFAULTENA = 1u << 18;

inline constexpr unsigned NVIC_PRIO_BITS = 4;  // implemented priority bits, at 7:4

// ---- Interrupt lines ---------------------------------------------------------------------------
inline constexpr unsigned TIM1_UP_IRQn = 25;
inline constexpr unsigned TIM1_CC_IRQn = 27;
inline constexpr unsigned TIM2_IRQn = 28;
inline constexpr unsigned TIM3_IRQn = 29;
inline constexpr unsigned TIM4_IRQn = 30;
inline constexpr unsigned USART1_IRQn = 37;

}  // namespace stm32
