/* NVIC_SystemReset: main counts its starts in a RAM word above the stack, which the start-up
 * does not touch, and marks what a reset puts back: results word 0 (initialised data, zeroed
 * again by the start-up), TIM2's clock, PRIGROUP 5 (the reset handler sets 3). On its first two
 * starts it then asks for a system reset as the vendor's NVIC_SystemReset does; the third one
 * stays. */
#include "image.inc"
    RESULTS

    .equ    BOOTS, 0x20004000

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =BOOTS
    ldr     r1, [r0]
    adds    r1, #1
    str     r1, [r0]
    ldr     r2, [r7]
    str     r2, [r7, #4]                 /* results word 0 as this start found it */
    cmp     r1, #3
    beq     stay
    movs    r2, #0xAA
    str     r2, [r7]
    ldr     r0, =RCC_APB1ENR
    movs    r2, #1
    str     r2, [r0]
    ldr     r0, =SCB_AIRCR
    ldr     r2, =0x05FA0500
    str     r2, [r0]
    dsb
    ldr     r1, [r0]                     /* NVIC_SystemReset: PRIGROUP kept, SYSRESETREQ */
    and     r1, r1, #0x700
    ldr     r2, =0x05FA0004
    orr     r1, r1, r2
    .global reset_request
reset_request:
    str     r1, [r0]
    dsb
    .global after_request
after_request:
    b       .
    .global stay
stay:
    b       .
    .pool
