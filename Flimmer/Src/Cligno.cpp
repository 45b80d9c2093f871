// Blink callback: one change of PB1 per TIM4 update, so PB1 is a square wave of two periods.

#include "Cligno.h"

#include "GPIO.h"

namespace {
constexpr int kBlinkPin = 1;  // PB1
}

extern "C" {

[[gnu::section("maram")]] std::int32_t FlagCligno = 0;

[[gnu::section("moncode")]] void timer_callback(void) {
    // The flag is written before the pin is driven. Any value but 1 counts as 0.
    if (FlagCligno == 1) {
        FlagCligno = 0;
        GPIOB_Set(kBlinkPin);
    } else {
        FlagCligno = 1;
        GPIOB_Clear(kBlinkPin);
    }
}
}
