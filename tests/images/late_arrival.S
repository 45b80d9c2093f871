/* Late arrival. TIM2 (line 28, priority 0x80) and TIM3 (line 29, priority 0x40: it pre-empts
 * TIM2) update every 1000 cycles (ARR 999) with their interrupts enabled, TIM2's counter
 * started first and at results word 16 (the skew, set by the test before main runs it), so
 * that TIM3's update comes a few cycles after TIM2's while main waits in a branch to itself.
 * Each handler clears its UIF and appends its line (28, 29) and its SP at entry to a log: results
 * word 1 counts the entries, words 2 + 2k and 3 + 2k hold entry k's (up to 4). */
#include "image.inc"
    RESULTS

    .equ    TIM3, 0x40000400

    .equ    SKEW, 0x40                   /* in results */

    .macro LOG line
    ldr     r2, =results
    ldr     r3, [r2, #4]
    cmp     r3, #4
    bhs     1f
    add     r1, r2, r3, lsl #3
    movs    r0, #\line
    str     r0, [r1, #8]
    mov     r0, sp
    str     r0, [r1, #12]
1:  adds    r3, #1
    str     r3, [r2, #4]
    .endm

    FUNC main
main:
    ldr     r0, =RCC_APB1ENR
    ldr     r1, [r0]
    orr     r1, r1, #3                   /* TIM2EN, TIM3EN */
    str     r1, [r0]
    ldr     r0, =NVIC_IPR
    movs    r1, #0x80
    strb    r1, [r0, #28]
    movs    r1, #0x40
    strb    r1, [r0, #29]
    ldr     r0, =TIM2
    ldr     r2, =TIM3
    movs    r1, #0
    strh    r1, [r0, #0x28]              /* PSC */
    strh    r1, [r2, #0x28]
    ldr     r1, =999
    strh    r1, [r0, #0x2C]              /* ARR */
    strh    r1, [r2, #0x2C]
    ldr     r1, =results
    ldr     r1, [r1, #SKEW]
    strh    r1, [r0, #0x24]              /* TIM2_CNT: skew cycles ahead */
    movs    r1, #1
    strh    r1, [r2, #0x24]              /* TIM3_CNT: 1, so TIM3 updates 1 + skew after TIM2 */
    strh    r1, [r0, #0x0C]              /* DIER: UIE */
    strh    r1, [r2, #0x0C]
    ldr     r3, =NVIC_ISER0
    mov     r1, #(3 << 28)
    str     r1, [r3]
    movs    r1, #1
    strh    r1, [r0, #0x00]              /* CR1: CEN */
    strh    r1, [r2, #0x00]
    .global wait
wait:
    b       .
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    ldr     r0, =TIM2
    ldr     r1, =0xFFFE
    strh    r1, [r0, #0x10]              /* SR: UIF cleared */
    LOG     28
    bx      lr
    .pool

    FUNC TIM3_IRQHandler
TIM3_IRQHandler:
    ldr     r0, =TIM3
    ldr     r1, =0xFFFE
    strh    r1, [r0, #0x10]
    LOG     29
    bx      lr
    .pool
