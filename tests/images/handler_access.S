/* A handler's accesses belong to its own instructions: TIM2's update (every 100 cycles)
 * interrupts a long straight run of main's; the handler runs a few instructions, reads and
 * clears TIM2_SR, then loads from where no memory is: a BusFault from the handler, which
 * pre-empts it (BusFault at priority 0, TIM2 at 0x80). */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =(NVIC_IPR + 28)
    movs    r1, #0x80
    strb    r1, [r0]
    TIM2_TIME_BASE 99
    TIM2_UPDATE_IRQ_START
    .global block
block:
    .rept   60
    adds    r4, #1
    .endr
    b       block
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    .rept   8
    adds    r5, #1
    .endr
    mov.w   r0, #TIM2
    .global h_read
h_read:
    ldrh    r1, [r0, #0x10]
    movw    r1, #0xFFFE
    .global h_store
h_store:
    strh    r1, [r0, #0x10]
    ldr     r0, =UNMAPPED
    .global h_bad_load
h_bad_load:
    ldr     r1, [r0]
    bx      lr
    .pool
