/* The core measures itself: TRCENA, CYCCNTENA, then DWT_CYCCNT read before and after a loop of
 * results word 0 iterations; results word 1 gets the difference. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =DEMCR
    ldr     r1, [r0]
    orr     r1, r1, #(1 << 24)           /* TRCENA */
    str     r1, [r0]
    ldr     r0, =DWT_CTRL
    ldr     r1, [r0]
    orr     r1, r1, #1                   /* CYCCNTENA */
    str     r1, [r0]
    ldr     r3, [r7]
    ldr     r0, =DWT_CYCCNT
    .global first_read
first_read:
    ldr     r1, [r0]
loop:
    subs    r3, #1
    bne     loop
    .global second_read
second_read:
    ldr     r2, [r0]
    subs    r2, r2, r1
    str     r2, [r7, #4]
    b       .
    .pool
