/* idle_wfi's TIM2 set up and acknowledged by word (32-bit) accesses instead of half-words:
 * counting up with ARR 999 (an update every 1000 cycles, the prescaler at 1), update interrupt
 * enabled, main idling in a WFI loop. TIM2_IRQHandler clears UIF with a word store, counts its
 * entries in results word 1 and keeps a word read of CNT in word 2 (its upper half reads 0). */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r0, =RCC_APB1ENR
    ldr     r1, [r0]
    orr     r1, r1, #1                   /* TIM2EN */
    str     r1, [r0]
    ldr     r0, =TIM2
    movs    r1, #0
    str     r1, [r0, #0x28]              /* PSC */
    ldr     r1, =999
    str     r1, [r0, #0x2C]              /* ARR */
    movs    r1, #1
    str     r1, [r0, #0x0C]              /* DIER: UIE */
    ldr     r2, =NVIC_ISER0
    mov     r3, #(1 << 28)
    str     r3, [r2]
    str     r1, [r0, #0x00]              /* CR1: CEN, counting up */
    .global idle
idle:
    wfi
    b       idle
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    ldr     r0, =TIM2
    ldr     r1, =0xFFFFFFFE
    str     r1, [r0, #0x10]              /* SR: UIF cleared, other flags kept */
    ldr     r2, =results
    ldr     r3, [r2, #4]
    adds    r3, #1
    str     r3, [r2, #4]
    ldr     r1, [r0, #0x24]              /* CNT */
    str     r1, [r2, #8]
    bx      lr
    .pool
