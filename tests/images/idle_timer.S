/* TIM2 counts up with ARR 999 (an update every 1000 cycles, the prescaler at 1) and its update
 * interrupt enabled; main then idles in a branch to itself, or with IDLE_WFI in a WFI loop.
 * TIM2_IRQHandler clears UIF and counts its entries in results word 1. */
#include "image.inc"
    RESULTS
    .equ    RCC_APB1ENR, 0x4002101C
    .equ    TIM2,        0x40000000

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =RCC_APB1ENR
    ldr     r1, [r0]
    orr     r1, r1, #1                   /* TIM2EN */
    str     r1, [r0]
    ldr     r0, =TIM2
    movs    r1, #0
    strh    r1, [r0, #0x28]              /* PSC */
    ldr     r1, =999
    strh    r1, [r0, #0x2C]              /* ARR */
    movs    r1, #1
    strh    r1, [r0, #0x0C]              /* DIER: UIE */
    ldr     r2, =NVIC_ISER0
    mov     r3, #(1 << 28)
    str     r3, [r2]
    strh    r1, [r0, #0x00]              /* CR1: CEN, counting up */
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
    ldr     r0, =TIM2
    ldr     r1, =0xFFFE
    strh    r1, [r0, #0x10]              /* SR: UIF cleared, other flags kept */
    ldr     r2, =results
    ldr     r3, [r2, #4]
    adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
