// Pulse: measures the high pulses on PA0 with TIM2 channel 1 in input capture, and keeps the
// last one's length in microseconds in DureePulseMicroSec.

#include "GPIO.h"
#include "Impulsion.h"
#include "Timer_1234.h"
#include "clock.h"

namespace {
constexpr int kChannel = 1;  // TIM2 CH1 samples PA0
constexpr std::uint32_t kPriority = 2;
}  // namespace

[[gnu::section("moncode")]] int main(void) {
    CLOCK_Configure();
    // PSC 287, ARR 65534, counting down. PSC is buffered: the first period (65535 cycles,
    // 0.91 ms) still counts core cycles; from the second on a tick is 4 us.
    Timer_1234_Init_ff(TIM2, kPeriodCycles);
    GPIO_Configure(GPIOA, 0, 'i', 1);  // floating input
    Timer_1234_Callback_Voie_ff(TIM2, kChannel, CallbackFront);
    Timer_1234_Capture_Voie_ff(TIM2, kChannel);
    Active_IT_Compare_Match_Timer(TIM2, kChannel, kPriority);
    std::uint32_t vus = 0;  // edges seen
    for (;;) {
        // Sleep until an edge has been taken, then publish what it completed.
        vus = Impulsion_Attendre(vus);
        Impulsion_Publier();
    }
}
