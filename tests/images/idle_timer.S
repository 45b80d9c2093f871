/* TIM2 counts up with ARR 999 (an update every 1000 cycles, the prescaler at 1) and its update
 * interrupt enabled; main then idles in a branch to itself, or with IDLE_WFI in a WFI loop.
 * TIM2_IRQHandler clears UIF and counts its entries in results word 1. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    TIM2_TIME_BASE 999
    TIM2_UPDATE_IRQ_START
    .global idle
idle:
#ifdef IDLE_WFI
    wfi
    b       idle
#else
    b       .
#endif
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
