/* Code written to RAM, then run. main copies a function, MOVW r0, #0x1111 then BX LR, into RAM
 * (results word 16 on), calls it and keeps what it returns in results word 0. It then rewrites
 * one byte, the imm8 of the MOVW's second halfword (0x11 to 0x22), and calls it again: word 1.
 * Then it rewrites the MOVW whole with MOVS r0, #7 and a NOP: word 2. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r4, =results
    add     r1, r4, #64                  /* the function's place in RAM */
    ldr     r2, =function
    ldr     r3, [r2]
    str     r3, [r1]
    ldr     r3, [r2, #4]
    str     r3, [r1, #4]
    adds    r5, r1, #1                   /* Thumb */
    blx     r5
    str     r0, [r4]
    movs    r3, #0x22
    strb    r3, [r1, #2]                 /* the low byte of the MOVW's second halfword */
    blx     r5
    str     r0, [r4, #4]
    ldr     r3, =0xBF002007              /* MOVS r0, #7; NOP */
    str     r3, [r1]
    blx     r5
    str     r0, [r4, #8]
    .global ram_done
ram_done:
    b       .
    .pool
    .balign 4
function:
    movw    r0, #0x1111
    bx      lr
    nop
