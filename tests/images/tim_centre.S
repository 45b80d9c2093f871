/* TIM2 centre-aligned mode 1, counting up and down between 0 and ARR 999 at 8 MHz (PSC 0), its
 * channel 1 in PWM mode 1 with CCR1 500 on PA0 (alternate-function push-pull); main idles. */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    GPIOA,       0x40010800

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =RCC_APB2ENR
    ldr     r1, [r0]
    orr     r1, r1, #(1 << 2)            /* IOPAEN */
    str     r1, [r0]
    ldr     r0, =GPIOA
    ldr     r1, [r0]                     /* CRL */
    bic     r1, r1, #0xF
    orr     r1, r1, #0xB                 /* PA0: CNF 10, MODE 11 */
    str     r1, [r0]
    TIM2_TIME_BASE 999
    movs    r1, #0x68                    /* CCMR1: OC1M 110 (PWM mode 1), OC1PE */
    strh    r1, [r0, #0x18]
    movs    r1, #1                       /* CCER: CC1E */
    strh    r1, [r0, #0x20]
    ldr     r1, =500
    strh    r1, [r0, #0x34]              /* CCR1 */
    movs    r1, #0x21                    /* CR1: CMS 01, CEN */
    strh    r1, [r0, #0x00]
    .global idle
idle:
    b       .
    .pool
