/* Flash wait states as FLASH_ACR sets them, one case per run (results word 0, written at main):
 *  1 LATENCY 0, prefetch buffer on    3 LATENCY 2, prefetch buffer off
 *  2 LATENCY 2, prefetch buffer on    4 72 MHz with LATENCY 0: out of the part's limits
 * Then a loop of 100 SUBS + BNE, a literal load, and 8 NOPs: two 8-byte lines of straight code.
 */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]
    cmp     r0, #4
    beq     fast
    ldr     r1, =FLASH_ACR
    movs    r2, #0x10
    cmp     r0, #2
    it      eq
    moveq   r2, #0x12
    cmp     r0, #3
    it      eq
    moveq   r2, #0x02
    str     r2, [r1]
    b       measure
fast:
    CLOCK_72MHZ_AT 0
measure:
    movs    r0, #100
    .balign 8
    .global loop
loop:
    subs    r0, #1
    bne     loop
    .global literal
literal:
    ldr     r1, =0x12345678
    .balign 8
    .global straight
straight:
    .rept   8
    nop
    .endr
    .global done
done:
    b       .
    .pool
