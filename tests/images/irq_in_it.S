/* An interrupt inside an IT block. TIM2 updates every 997 cycles (ARR 996) with its interrupt
 * enabled while main loops over: MOVS r0, #0 and CMP r0, #0 (Z and C set), ITETE EQ over ADDEQ r4,
 * ADDNE r6, ADDEQ r4, ADDNE r6 (one cycle each), then a branch back: 10 cycles, so the updates
 * land at every offset of the loop in turn. The else-instructions never run: r6 stays 0 unless an
 * IT state is lost across an interrupt, and r4 grows by 2 per loop.
 * TIM2_IRQHandler clears UIF and records, per entry k (up to 16): results word 2 + 2k the stacked
 * return address, word 3 + 2k the stacked xPSR; word 1 counts the entries. It leaves Z clear, so
 * the return must bring the interrupted code's flags back. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    TIM2_TIME_BASE 996
    TIM2_UPDATE_IRQ_START
    movs    r4, #0
    movs    r6, #0
    .global it_loop
it_loop:
    movs    r0, #0
    cmp     r0, #0
    .global it_insn
it_insn:
    itete   eq
    addeq   r4, #1
    addne   r6, #1
    addeq   r4, #1
    addne   r6, #1
    b       it_loop
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    cmp     r3, #16
    bhs     1f
    add     r1, r2, r3, lsl #3
    ldr     r0, [sp, #24]                /* stacked return address */
    str     r0, [r1, #8]
    ldr     r0, [sp, #28]                /* stacked xPSR */
    str     r0, [r1, #12]
1:  adds    r3, #1
    str     r3, [r2, #4]
    movs    r0, #1
    cmp     r0, #0                       /* Z clear here */
    bx      lr
    .pool
