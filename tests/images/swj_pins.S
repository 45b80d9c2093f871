/* PB3 toggled as a GPIO output before and after AFIO_MAPR.SWJ_CFG = 010 (SW-DP only): the debug
 * port holds PB3 (JTDO) after reset, so the first toggles leave the pin as it is; once released,
 * the pin follows GPIOB_ODR. The test stops at `held` and `released`. */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    AFIO_MAPR,   0x40010004
    .equ    GPIOB,       0x40010C00

    .macro TOGGLE_PB3
    movs    r1, #(1 << 3)
    str     r1, [r0, #0x10]              /* BSRR: PB3 high */
    lsls    r1, r1, #16
    str     r1, [r0, #0x10]              /* BSRR: PB3 low */
    movs    r1, #(1 << 3)
    str     r1, [r0, #0x10]              /* high again */
    .endm

    FUNC main
main:
    ldr     r0, =RCC_APB2ENR
    movs    r1, #((1 << 3) | 1)          /* IOPBEN, AFIOEN */
    str     r1, [r0]
    ldr     r0, =GPIOB
    ldr     r1, =0x44443444              /* PB3: 50 MHz push-pull output */
    str     r1, [r0, #0x00]              /* CRL */
    TOGGLE_PB3
    .global held
held:
    ldr     r2, =AFIO_MAPR
    ldr     r1, =(2 << 24)               /* SWJ_CFG = 010: JTAG off, SW-DP on */
    str     r1, [r2]
    movs    r1, #(1 << 3)
    lsls    r1, r1, #16
    str     r1, [r0, #0x10]              /* low */
    TOGGLE_PB3
    .global released
released:
    ldr     r7, =results
    str     r1, [r7]                     /* results word 0: the last BSRR value */
    b       .
    .pool
