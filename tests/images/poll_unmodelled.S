/* A poll of a register the model does not have: I2C1_SR1 (0x40005414), waiting for SB (bit 0).
 * It reads 0 for ever: the run ends in a stall that names the register and its block. Results word 1 is set
 * to 1 as the poll begins. */
#include "image.inc"
#include "periph.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    movs    r1, #1
    str     r1, [r7, #4]
    ldr     r0, =I2C1_SR1
    .global poll
poll:
    ldr     r1, [r0]
    tst     r1, #1                       /* SB */
    beq     poll
    b       .
    .pool
