// Internals of the clock module, shared with its host tests only.
#pragma once

#include <cstdint>

extern "C" {

// HPRE field of RCC_CFGR (already in bits 7:4) for the smallest AHB divider that is at least
// Diviseur, at most 512. 1, 0 and negative dividers give 0 (HCLK = SYSCLK). The prescaler has
// no divide-by-32 step, so 17 to 64 all give divide by 64.
std::uint32_t CLOCK_HPRECompute(std::int32_t Diviseur);
}
