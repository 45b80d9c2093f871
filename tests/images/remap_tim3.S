/* TIM3 CH1 in PWM mode 1 (ARR 99, CCR1 25: 25 cycles high in 100 at 8 MHz) moved by AFIO_MAPR.
 * PA6, PB4 and PC6 are all alternate-function push-pull outputs. Without remap CH1 is on PA6
 * (stop `unmapped`); TIM3_REMAP = 10 (partial) moves it to PB4, which SWJ_CFG = 010 has released
 * from the debug port (NJTRST) before PB4 is configured (stop `partial`); TIM3_REMAP = 11 (full)
 * to PC6 (stop `full`). Results word 0: AFIO_MAPR read back at the end. */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    RCC_APB1ENR, 0x4002101C
    .equ    AFIO_MAPR,   0x40010004
    .equ    GPIOA,       0x40010800
    .equ    GPIOB,       0x40010C00
    .equ    GPIOC,       0x40011000
    .equ    TIM3,        0x40000400

    .macro WAIT n
    ldr     r3, =\n
1:  subs    r3, r3, #1
    bne     1b
    .endm

    FUNC main
main:
    ldr     r0, =RCC_APB2ENR
    movs    r1, #0x1D                    /* IOPAEN, IOPBEN, IOPCEN, AFIOEN */
    str     r1, [r0]
    movs    r1, #(1 << 1)                /* TIM3EN */
    str     r1, [r0, #4]
    ldr     r2, =AFIO_MAPR
    ldr     r1, =(2 << 24)               /* SWJ_CFG = 010: PB4 and PB3, PA15 released */
    str     r1, [r2]
    ldr     r1, =0x4B444444              /* pin 6: CNF 10, MODE 11 */
    ldr     r0, =GPIOA
    str     r1, [r0, #0x00]              /* PA6 */
    ldr     r0, =GPIOC
    str     r1, [r0, #0x00]              /* PC6 */
    ldr     r0, =GPIOB
    ldr     r1, =0x444B4444              /* PB4 */
    str     r1, [r0, #0x00]
    ldr     r0, =TIM3
    movs    r1, #99
    strh    r1, [r0, #0x2C]              /* ARR */
    movs    r1, #25
    strh    r1, [r0, #0x34]              /* CCR1 */
    movs    r1, #0x68                    /* OC1M = 110 (PWM 1), OC1PE */
    strh    r1, [r0, #0x18]              /* CCMR1 */
    movs    r1, #1
    strh    r1, [r0, #0x20]              /* CCER: CC1E */
    strh    r1, [r0, #0x14]              /* EGR: UG */
    strh    r1, [r0, #0x00]              /* CR1: CEN */
    WAIT    300
    .global unmapped
unmapped:
    ldr     r1, =((2 << 24) | (2 << 10)) /* SWJ_CFG = 010, TIM3_REMAP = 10 */
    str     r1, [r2]
    WAIT    300
    .global partial
partial:
    ldr     r1, =((2 << 24) | (3 << 10)) /* TIM3_REMAP = 11 */
    str     r1, [r2]
    WAIT    300
    .global full
full:
    ldr     r1, [r2]
    ldr     r7, =results
    str     r1, [r7]
    b       .
    .pool
