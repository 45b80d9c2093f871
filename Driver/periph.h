// Peripheral handles: a handle is the base address of the peripheral's register block.
//
// The blocks are opaque types: the library never dereferences a handle, it compares it with
// the base addresses (one comparison per peripheral) and reaches the registers through
// Driver/reg_access.h. The handles are macros so that they cost no storage and no start-up code.
#pragma once

#include <cstdint>

#include "stm32f103.h"

struct TimerBlock;  // register block of TIM1..TIM4 (and TIM8, only ever compared with)
struct GpioBlock;   // register block of GPIOA..GPIOE

#define TIM1 (reinterpret_cast<TimerBlock*>(stm32::TIM1_BASE))
#define TIM2 (reinterpret_cast<TimerBlock*>(stm32::TIM2_BASE))
#define TIM3 (reinterpret_cast<TimerBlock*>(stm32::TIM3_BASE))
#define TIM4 (reinterpret_cast<TimerBlock*>(stm32::TIM4_BASE))
#define TIM8 (reinterpret_cast<TimerBlock*>(stm32::TIM8_BASE))

#define GPIOA (reinterpret_cast<GpioBlock*>(stm32::GPIOA_BASE))
#define GPIOB (reinterpret_cast<GpioBlock*>(stm32::GPIOB_BASE))
#define GPIOC (reinterpret_cast<GpioBlock*>(stm32::GPIOC_BASE))
#define GPIOD (reinterpret_cast<GpioBlock*>(stm32::GPIOD_BASE))
#define GPIOE (reinterpret_cast<GpioBlock*>(stm32::GPIOE_BASE))

namespace periph {

// The bus address a handle names.
inline std::uint32_t base(const volatile void* handle) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace periph

// A function with no arguments and no result, called from interrupt context.
using Callback = void (*)();
