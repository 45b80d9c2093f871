/* An interrupt made takeable by a store in the middle of a straight-line block: TIM2 updates
 * with UIE set but its NVIC line disabled; main waits until the line is pending (NVIC_ISPR0),
 * then, after three ADDS, the STR at `enable` sets the line in NVIC_ISER0. Twenty ADDS r4
 * follow (`after_enable`) and the block ends in a branch to itself.
 * TIM2_IRQHandler stops TIM2 and records the stacked return address in results word 2, r4 in
 * word 3 and r5 in word 4; word 1 counts the entries. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    TIM2_TIME_BASE 99
    ldr     r2, =NVIC_ISER0
    mov     r3, #(1 << 28)
    strh    r1, [r0, #0x0C]              /* DIER: UIE, the line stays disabled */
    strh    r1, [r0, #0x00]              /* CR1: CEN, counting up */
    movs    r4, #0
    movs    r5, #0
    ldr     r6, =NVIC_ISPR0
wait:
    ldr     r7, [r6]
    lsrs    r7, r7, #28
    lsls    r7, r7, #31
    beq     wait
    adds    r5, #1
    adds    r5, #1
    adds    r5, #1
    .global enable
enable:
    str     r3, [r2]                     /* ISER0: the pending line enabled */
    .global after_enable
after_enable:
    .rept   20
    adds    r4, #1
    .endr
    b       .
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    ldr     r0, =TIM2
    movs    r1, #0
    strh    r1, [r0, #0x00]              /* CR1: stopped */
    strh    r1, [r0, #0x10]              /* SR: UIF cleared */
    ldr     r2, =results
    ldr     r1, [sp, #24]                /* stacked return address */
    str     r1, [r2, #8]
    str     r4, [r2, #12]
    str     r5, [r2, #16]
    ldr     r3, [r2, #4]
    adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
