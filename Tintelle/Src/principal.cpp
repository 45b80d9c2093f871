// Tintelle: plays the sound table once as a 100 kHz PWM on PB0, one sample per 91 us.

#include "GPIO.h"
#include "GestionSon.h"
#include "Timer_1234.h"
#include "clock.h"

namespace {
constexpr std::uint32_t kSamplePeriodCycles = 6552;  // 91 us x 72 cycles per us
constexpr std::uint32_t kPwmPeriodCycles = 720;      // 10 us: 100 kHz
constexpr int kPwmChannel = 3;                       // TIM3 CH3 drives PB0
constexpr std::uint32_t kPriority = 2;
}  // namespace

[[gnu::section("moncode")]] int main(void) {
    CLOCK_Configure();
    Timer_1234_Init_ff(TIM4, kSamplePeriodCycles);
    PWM_Init_ff(TIM3, kPwmChannel, kPwmPeriodCycles);
    GPIO_Configure(GPIOB, 0, 'o', 2);  // alternate-function push-pull: TIM3 CH3
    Active_IT_Debordement_Timer(TIM4, kPriority, CallbackSon);
    StartSon();
    for (;;) {
        // Everything else happens in the TIM4 interrupt.
        __asm volatile("");
    }
}
