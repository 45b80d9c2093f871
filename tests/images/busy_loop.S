/* A counted busy loop: `loop_count` iterations of SUBS + BNE, then an idle branch.
 * The tests and the benchmark set loop_count (results word 0) at main before the loop runs. */
#include "image.inc"
    RESULTS
    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]                     /* loop_count */
    .global busy_loop
busy_loop:
    subs    r0, #1
    bne     busy_loop
    .global busy_done
busy_done:
    b       .
    .pool
