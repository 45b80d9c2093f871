// Clock tree: HSI 8 MHz at reset -> PLL (HSE 8 MHz x 9) = 72 MHz.

#include "clock.h"

#include "clock_private.h"
#include "reg_access.h"
#include "stm32f103.h"

using namespace stm32;
using reg::clear_bits32;
using reg::set_bits32;

namespace {

constexpr std::uint32_t kHclkHz = 72'000'000;
constexpr std::uint32_t kTimclkHz = 72'000'000;

}  // namespace

extern "C" std::uint32_t CLOCK_HPRECompute(std::int32_t Diviseur) {
    if (Diviseur == 1) {
        return 0;
    }
    // HPRE 1000..1111 divide by 2, 4, 8, 16, 64, 128, 256, 512: one step per threshold passed.
    static constexpr std::int32_t kThresholds[] = {256, 128, 64, 16, 8, 4, 2, 1};
    std::uint32_t steps = 0;
    for (std::int32_t t : kThresholds) {
        if (t < Diviseur) {
            ++steps;
        }
    }
    const std::uint32_t field = (steps + 7) << RCC_CFGR_HPRE_Pos;
    return field == (7u << RCC_CFGR_HPRE_Pos) ? 0 : field;  // 0111 would mean "no division" too
}

extern "C" void CLOCK_Configure(void) {
    // Start from the reset configuration: HSI on and trimmed to the middle, everything else off.
    // The word is the register's reset value 0x83; its HSIRDY bit is read-only and ignored.
    reg::write32(RCC_CR, RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSITRIM_16);
    reg::write32(RCC_CFGR, 0);
    reg::write32(RCC_CIR, 0);  // no clock-ready interrupts

    // PLL = HSE x 9, APB1 = HCLK / 2 (36 MHz, its maximum), ADC = PCLK2 / 6 (12 MHz, below 14);
    // SYSCLK still on HSI until the PLL is locked.
    reg::write32(RCC_CFGR, RCC_CFGR_PLLMUL9 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_ADCPRE_DIV6 |
                               RCC_CFGR_PPRE1_DIV2);
    set_bits32(RCC_CFGR, CLOCK_HPRECompute(1));  // HCLK = SYSCLK

    // 72 MHz needs two flash wait states; set them before the clock goes up.
    reg::write32(FLASH_ACR, 0);
    set_bits32(FLASH_ACR, FLASH_ACR_LATENCY_2);

    set_bits32(RCC_CR, RCC_CR_HSEON);
    while ((reg::read32(RCC_CR) & RCC_CR_HSERDY) == 0) {
    }
    set_bits32(RCC_CR, RCC_CR_PLLON);
    while ((reg::read32(RCC_CR) & RCC_CR_PLLRDY) == 0) {
    }

    clear_bits32(RCC_CFGR, RCC_CFGR_SW);
    set_bits32(RCC_CFGR, RCC_CFGR_SW_PLL);  // the switch completes by itself; SWS is not read
    set_bits32(RCC_CFGR, RCC_CFGR_USBPRE);  // USB clock = PLL undivided
    set_bits32(FLASH_ACR, FLASH_ACR_PRFTBE);
}

extern "C" std::uint32_t CLOCK_GetHCLK(void) {
    return kHclkHz;
}

extern "C" std::uint32_t CLOCK_GetTIMCLK(TimerBlock* Timer) {
    // TIM1 and TIM8 sit on APB2 (72 MHz, undivided); the others on APB1, whose 36 MHz the chip
    // doubles for the timers because its divider is not 1. Both come to the same 72 MHz.
    const std::uint32_t base = periph::base(Timer);
    if (base == TIM1_BASE) {
        return kTimclkHz;
    }
    if (base == TIM8_BASE) {
        return kTimclkHz;
    }
    return kTimclkHz;
}
