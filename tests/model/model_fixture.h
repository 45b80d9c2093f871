// Small helpers shared by the chip model tests: register addresses and a chip with its
// peripheral clocks on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "chip.h"

namespace model_test {

inline constexpr std::uint32_t RCC_CR = 0x40021000;
inline constexpr std::uint32_t RCC_CFGR = 0x40021004;
inline constexpr std::uint32_t RCC_CIR = 0x40021008;
inline constexpr std::uint32_t RCC_APB2ENR = 0x40021018;
inline constexpr std::uint32_t RCC_APB1ENR = 0x4002101C;
inline constexpr std::uint32_t FLASH_ACR = 0x40022000;
inline constexpr std::uint32_t NVIC_ISER0 = 0xE000E100;
inline constexpr std::uint32_t NVIC_ICER0 = 0xE000E180;
inline constexpr std::uint32_t NVIC_ISPR0 = 0xE000E200;
inline constexpr std::uint32_t NVIC_ICPR0 = 0xE000E280;
inline constexpr std::uint32_t NVIC_IPR = 0xE000E400;
inline constexpr std::uint32_t SCB_AIRCR = 0xE000ED0C;
inline constexpr std::uint32_t SCB_SHCSR = 0xE000ED24;

inline constexpr std::uint32_t kTimBase[5] = {0, 0x40012C00, 0x40000000, 0x40000400, 0x40000800};
inline constexpr std::uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                               CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
                               CCR1 = 0x34, BDTR = 0x44;
inline constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000;
inline constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10,
                               BRR = 0x14;

inline std::uint32_t tim(unsigned n, std::uint32_t off) {
    return kTimBase[n] + off;
}

// Every modelled peripheral clocked, as after the firmware's set-up.
inline void clock_all(chip::Chip& c) {
    c.write(RCC_APB2ENR, 4, 0x087C);  // IOPAEN..IOPEEN, TIM1EN
    c.write(RCC_APB1ENR, 4, 0x0007);  // TIM2EN..TIM4EN
}

}  // namespace model_test
