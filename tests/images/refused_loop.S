/* A loop of refused accesses without end: a half-word store to TIM4_ARR with TIM4EN off
 * (dropped) and a read of I2C1_SR1, which the model does not have. The store between the reads
 * keeps it from being a poll. Results word 1 counts the turns. */
#include "image.inc"
#include "periph.inc"
    RESULTS

    FUNC main
main:
    ldr     r0, =TIM4
    ldr     r2, =I2C1_SR1
    ldr     r7, =results
    movs    r4, #0
    .global loop
loop:
    strh    r4, [r0, #0x2C]              /* TIM4_ARR, unclocked */
    ldr     r1, [r2]                     /* nothing there */
    adds    r4, #1
    str     r4, [r7, #4]
    b       loop
    .pool
