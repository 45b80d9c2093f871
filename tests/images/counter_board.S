/* For a board with the test counter added (tests/model/counter_device.h) at 0x40002400, on the
 * NVIC line of I2C1_EV (31) and on PC0: main clocks it and GPIOC, sets PC0 as an alternate-
 * function output, lets the counter wrap every 1000 cycles with its interrupt enabled, and writes
 * a byte to CTR_SR, which the block refuses. The handler clears WRAPF. */
#include "image.inc"
    RESULTS
    .equ    CTR,        0x40002400
    .equ    APB2ENR,    0x40021018
    .equ    GPIOC_CRL,  0x40011000
    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =RCC_APB1ENR
    ldr     r1, [r0]
    orr     r1, r1, #(1 << 14)           /* CTREN */
    str     r1, [r0]
    ldr     r0, =APB2ENR
    ldr     r1, [r0]
    orr     r1, r1, #(1 << 4)            /* IOPCEN */
    str     r1, [r0]
    ldr     r0, =GPIOC_CRL
    ldr     r1, =0x4444444B              /* PC0: alternate function, push-pull */
    str     r1, [r0]
    ldr     r0, =NVIC_ISER0
    mov     r1, #(1 << 31)
    str     r1, [r0]
    ldr     r0, =CTR
    ldr     r1, =999
    str     r1, [r0, #8]                 /* CTR_TOP */
    movs    r1, #3                       /* EN, WRAPIE */
    str     r1, [r0]
    movs    r1, #0
    strb    r1, [r0, #0xC]               /* CTR_SR takes words only: refused */
    b       .

    FUNC I2C1_EV_IRQHandler
I2C1_EV_IRQHandler:
    ldr     r0, =CTR
    movs    r1, #0
    str     r1, [r0, #0xC]               /* WRAPF cleared */
    bx      lr
    .pool
