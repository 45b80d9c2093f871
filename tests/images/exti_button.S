/* A button on PA0: input with pull-down, EXTI line 0 from PA0 (AFIO_EXTICR1), its trigger on
 * the rising edge (the press), with TRIGGER_FALLING on the falling one, with TRIGGER_BOTH on
 * both; IMR and the NVIC line EXTI0 (IRQ 6) enabled; main idles in a WFI loop.
 * EXTI0_IRQHandler clears PR (writing 1) and counts its entries in results word 1. */
#include "image.inc"
#include "periph.inc"
    RESULTS

    FUNC main
main:
    ldr     r0, =RCC_APB2ENR
    ldr     r1, [r0]
    orr     r1, r1, #0x5                 /* IOPAEN, AFIOEN */
    str     r1, [r0]
    ldr     r0, =GPIOA
    ldr     r1, [r0, #0x00]              /* CRL */
    bic     r1, r1, #0xF
    orr     r1, r1, #0x8                 /* PA0: input with pull-up/down */
    str     r1, [r0, #0x00]
    movs    r1, #1
    str     r1, [r0, #0x14]              /* BRR: ODR0 = 0, the pull is down */
    ldr     r0, =AFIO
    movs    r1, #0
    str     r1, [r0, #0x08]              /* EXTICR1: EXTI0 from PA0 */
    ldr     r0, =EXTI
    movs    r1, #1
#if !defined(TRIGGER_FALLING)
    str     r1, [r0, #0x08]              /* RTSR */
#endif
#if defined(TRIGGER_FALLING) || defined(TRIGGER_BOTH)
    str     r1, [r0, #0x0C]              /* FTSR */
#endif
    str     r1, [r0, #0x00]              /* IMR */
    ldr     r0, =NVIC_ISER0
    movs    r1, #(1 << 6)                /* EXTI0 */
    str     r1, [r0]
    .global idle
idle:
    wfi
    b       idle
    .pool

    FUNC EXTI0_IRQHandler
EXTI0_IRQHandler:
    ldr     r0, =EXTI
    movs    r1, #1
    str     r1, [r0, #0x14]              /* PR: line 0 cleared */
    ldr     r2, =results
    ldr     r3, [r2, #4]
    adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
