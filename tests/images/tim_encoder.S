/* TIM1 in encoder mode 3 (SMCR.SMS = 011: both inputs' edges count) from TI1 on PA8 and TI2 on
 * PA9 (floating inputs, CC1S = CC2S = 01), ARR 999, the counter preset to 500; main idles. */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    TIM1,        0x40012C00

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =RCC_APB2ENR
    ldr     r1, [r0]
    ldr     r2, =((1 << 11) | (1 << 2))  /* TIM1EN, IOPAEN */
    orr     r1, r1, r2
    str     r1, [r0]
    ldr     r0, =TIM1
    ldr     r1, =999
    strh    r1, [r0, #0x2C]              /* ARR */
    ldr     r1, =500
    strh    r1, [r0, #0x24]              /* CNT */
    ldr     r1, =0x0101                  /* CCMR1: CC1S = 01, CC2S = 01 */
    strh    r1, [r0, #0x18]
    movs    r1, #3                       /* SMCR: SMS = 011, encoder mode 3 */
    strh    r1, [r0, #0x08]
    movs    r1, #1                       /* CR1: CEN */
    strh    r1, [r0, #0x00]
    .global idle
idle:
    b       .
    .pool
