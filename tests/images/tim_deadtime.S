/* TIM1 at 72 MHz (SYSCLK from the PLL, APB2 undivided), counting up with ARR 999: channel 1 in
 * PWM mode 1 at 25 % (CCR1 250) on PA8 and its complementary output CH1N on PB13, dead time
 * DTG 16 with CKD 0 (16 ticks), OSSI with the idle states OIS1 = 1, OIS1N = 0, the break input
 * on PB12 (BKE, active low); main idles. */
#include "image.inc"
#include "periph.inc"
    RESULTS

    .equ    TIM1,        0x40012C00
    .equ    GPIOB,       0x40010C00

    FUNC main
main:
    ldr     r7, =results
    CLOCK_72MHZ
    ldr     r0, =RCC_APB2ENR
    ldr     r1, [r0]
    ldr     r2, =((1 << 11) | (1 << 3) | (1 << 2))  /* TIM1EN, IOPBEN, IOPAEN */
    orr     r1, r1, r2
    str     r1, [r0]
    ldr     r0, =GPIOA
    ldr     r1, [r0, #0x04]              /* CRH */
    bic     r1, r1, #0xF
    orr     r1, r1, #0xB                 /* PA8: CNF 10, MODE 11 */
    str     r1, [r0, #0x04]
    ldr     r0, =GPIOB
    ldr     r1, [r0, #0x04]              /* CRH */
    bic     r1, r1, #0xF00000
    orr     r1, r1, #0xB00000            /* PB13: CNF 10, MODE 11; PB12 floating input */
    str     r1, [r0, #0x04]
    ldr     r0, =TIM1
    ldr     r1, =999
    strh    r1, [r0, #0x2C]              /* ARR */
    movs    r1, #250
    strh    r1, [r0, #0x34]              /* CCR1 */
    movs    r1, #0x68                    /* CCMR1: OC1M 110 (PWM mode 1), OC1PE */
    strh    r1, [r0, #0x18]
    ldr     r1, =0x0100                  /* CR2: OIS1 */
    strh    r1, [r0, #0x04]
    movs    r1, #0x05                    /* CCER: CC1E, CC1NE */
    strh    r1, [r0, #0x20]
    ldr     r1, =0x9410                  /* BDTR: MOE, BKE, OSSI, DTG 16 */
    strh    r1, [r0, #0x44]
    movs    r1, #0x01                    /* CR1: CEN */
    strh    r1, [r0, #0x00]
    .global idle
idle:
    b       .
    .pool
