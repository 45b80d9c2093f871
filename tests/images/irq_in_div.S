/* An interrupt during a divide. TIM2 updates every 1001 cycles (ARR 1000), its counter started
 * at results word 41 (set by the test before main runs it: it moves the first update along the
 * loop), with its interrupt enabled while main loops over UDIV r4, r4, r5 (1000000 / 7) and SDIV
 * r6, r6, r5 (-1000000 / 7; with IN_IT inside an IT EQ block), 7 cycles each; a loop takes 30
 * cycles (IN_IT: 31).
 * Each divide overwrites its own dividend: one that completed and then ran again after the
 * return would leave 20408 (-20408), and count as a failed check in results word 0.
 * TIM2_IRQHandler clears UIF and records, per entry k (up to 16), results word 2 + 2k the
 * stacked return address, word 3 + 2k the stacked xPSR; word 1 counts the entries. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    TIM2_TIME_BASE 1000
    ldr     r2, =results
    ldr     r2, [r2, #0xA4]
    strh    r2, [r0, #0x24]              /* CNT */
    TIM2_UPDATE_IRQ_START
    .global div_loop
div_loop:
    ldr     r4, =1000000                 /* 0: 2 cycles */
    movs    r5, #7                       /* 2 */
    .global udiv_insn
udiv_insn:
    udiv    r4, r4, r5                   /* 3: 7 cycles */
    ldr     r1, =142857                  /* 10 */
    cmp     r4, r1                       /* 12 */
    bne     bad                          /* 13 */
    ldr     r6, =-1000000                /* 14 */
#ifdef IN_IT
    it      eq                           /* 16: Z from the CMP, set */
    .global sdiv_insn
sdiv_insn:
    sdiveq  r6, r6, r5                   /* 17: 7 cycles, in the IT block (ITSTATE 0x08) */
#else
    .global sdiv_insn
sdiv_insn:
    sdiv    r6, r6, r5                   /* 16: 7 cycles */
#endif
    ldr     r1, =-142857                 /* 23 (IN_IT: 24) */
    cmp     r6, r1
    bne     bad
    b       div_loop                     /* 27 (IN_IT: 28): 3 cycles */
bad:
    ldr     r1, =results
    ldr     r2, [r1]
    adds    r2, #1
    str     r2, [r1]
    b       div_loop
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    cmp     r3, #16
    bhs     1f
    add     r1, r2, r3, lsl #3
    ldr     r0, [sp, #24]                /* stacked return address */
    str     r0, [r1, #8]
    ldr     r0, [sp, #28]                /* stacked xPSR */
    str     r0, [r1, #12]
1:  adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
