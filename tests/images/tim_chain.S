/* Timer chaining through the internal triggers, at 8 MHz (the timers' clock, PSC 0): TIM2 counts
 * 0..0xFFFF with its trigger output on the update event (CR2.MMS 010). TIM3 (ARR 49999) waits in
 * trigger mode from ITR1 (SMCR.SMS 110, TS 001: TIM2's TRGO) and starts at TIM2's first update;
 * TIM4 in external clock mode 1 from ITR1 (SMS 111, TS 001) counts TIM2's updates, so that
 * TIM4_CNT:TIM2_CNT is a 32-bit counter. main idles. */
#include "image.inc"
    RESULTS

    .equ    TIM3_BASE,   0x40000400
    .equ    TIM4_BASE,   0x40000800

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =RCC_APB1ENR
    ldr     r1, [r0]
    orr     r1, r1, #7                   /* TIM2EN, TIM3EN, TIM4EN */
    str     r1, [r0]
    ldr     r0, =TIM3_BASE
    ldr     r1, =49999
    strh    r1, [r0, #0x2C]              /* ARR */
    movs    r1, #0x16                    /* SMCR: SMS 110 (trigger mode), TS 001 (ITR1) */
    strh    r1, [r0, #0x08]
    ldr     r0, =TIM4_BASE
    movs    r1, #0x17                    /* SMCR: SMS 111 (external clock 1), TS 001 (ITR1) */
    strh    r1, [r0, #0x08]
    movs    r1, #1                       /* CR1: CEN (counts the edges of TRGI) */
    strh    r1, [r0, #0x00]
    TIM2_TIME_BASE 0xFFFF
    movs    r1, #0x20                    /* CR2: MMS 010, TRGO on the update event */
    strh    r1, [r0, #0x04]
    movs    r1, #1                       /* CR1: CEN */
    strh    r1, [r0, #0x00]
    .global idle
idle:
    b       .
    .pool
