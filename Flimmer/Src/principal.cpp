// Flimmer: PB1 blinks, toggled by TIM4's update interrupt every 7 199 940 core cycles.

#include "Cligno.h"
#include "GPIO.h"
#include "Timer_1234.h"
#include "clock.h"

namespace {
constexpr std::uint32_t kBlinkPeriodCycles = 7'200'000;  // 100 ms at 72 MHz (PSC 109, ARR 65453)
constexpr std::uint32_t kPriority = 2;
}  // namespace

[[gnu::section("moncode")]] int main(void) {
    CLOCK_Configure();
    Timer_1234_Init_ff(TIM4, kBlinkPeriodCycles);
    Active_IT_Debordement_Timer(TIM4, kPriority, timer_callback);
    // The first update comes 65454 cycles after the counter start: long after this.
    GPIO_Configure(GPIOB, 1, 'o', 0);  // push-pull output, low from reset
    for (;;) {
        // Everything else happens in the TIM4 interrupt.
        __asm volatile("");
    }
}
