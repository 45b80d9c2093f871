// The register accesses of CLOCK_Configure from the reset state, step by step (all 32-bit).
#pragma once

#include <vector>

#include "access_steps.h"
#include "stm32f103.h"

namespace fwtest {

inline std::vector<Step> clock_configure_steps() {
    using namespace stm32;
    return {
        {W32(RCC_CR, 0x00000083)},    // 1 HSION, HSITRIM 16
        {W32(RCC_CFGR, 0)},           // 2
        {W32(RCC_CIR, 0)},            // 3
        {W32(RCC_CFGR, 0x001D8400)},  // 4 PLLMUL x9, PLLSRC HSE, ADCPRE /6, PPRE1 /2
        {R32(RCC_CFGR, 0x001D8400)},  // 5 |= HPRE for divider 1 (0)
        {W32(RCC_CFGR, 0x001D8400)},
        {W32(FLASH_ACR, 0)},  // 6
        {R32(FLASH_ACR, 0)},  // 7 LATENCY 2
        {W32(FLASH_ACR, 0x2)},
        {R32(RCC_CR, 0x00000083)},  // 8 HSEON
        {W32(RCC_CR, 0x00010083)},
        wait_for(RCC_CR, 0x00030083, RCC_CR_HSERDY),  // 9
        {R32(RCC_CR, 0x00030083)},                    // 10 PLLON
        {W32(RCC_CR, 0x01030083)},
        wait_for(RCC_CR, 0x03030083, RCC_CR_PLLRDY),  // 11
        {R32(RCC_CFGR, 0x001D8400)},                  // 12 SW cleared
        {W32(RCC_CFGR, 0x001D8400)},
        {R32(RCC_CFGR, 0x001D8400)},  // 13 SW = PLL
        {W32(RCC_CFGR, 0x001D8402)},
        {R32(RCC_CFGR, 0x001D840A)},  // 14 USBPRE (SWS now shows the PLL)
        {W32(RCC_CFGR, 0x005D840A)},
        {R32(FLASH_ACR, 0x2)},  // 15 PRFTBE
        {W32(FLASH_ACR, 0x12)},
    };
}

}  // namespace fwtest
