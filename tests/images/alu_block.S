/* TIM2 updates every 1000 cycles (ARR 999, prescaler 1) with its interrupt enabled, while main
 * runs a long straight-line block: MOVS r4, #0, then 200 ADDS r4, #1 (one cycle each, so one
 * instruction starts at every cycle), then a branch back. An update lands inside the block.
 * TIM2_IRQHandler clears UIF and records, per entry k (up to 8): results word 2 + 2k the stacked
 * return address, word 3 + 2k r4 as the interrupted code left it; word 1 counts the entries. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    TIM2_TIME_BASE 999
    TIM2_UPDATE_IRQ_START
    .global alu_loop
alu_loop:
    movs    r4, #0
    .rept   200
    adds    r4, #1
    .endr
    b       alu_loop
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    cmp     r3, #8
    bhs     1f
    add     r1, r2, r3, lsl #3
    ldr     r0, [sp, #24]                /* stacked return address */
    str     r0, [r1, #8]
    str     r4, [r1, #12]
1:  adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
