/* Three counted loops for the benchmark, each entered at its label with r0 = the count and r7 =
 * results, and left at its _done label (a branch to itself):
 *   alu_loop    six data-processing instructions, then SUBS + BNE
 *   store_loop  four stores to RAM (word, word, halfword, byte) and an ADDS, then SUBS + BNE
 *   mix_loop    loads and stores of RAM with the arithmetic between them, then SUBS + BNE */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]
    b       alu_loop

    .global alu_loop
alu_loop:
    adds    r1, r1, r2
    eors    r2, r2, r1
    lsls    r3, r1, #3
    orrs    r3, r2
    add.w   r4, r4, r3, ror #7
    mul     r5, r3, r4
    subs    r0, #1
    bne     alu_loop
    .global alu_done
alu_done:
    b       .

    .global store_loop
store_loop:
    str     r1, [r7]
    str     r2, [r7, #4]
    strh    r3, [r7, #8]
    strb    r4, [r7, #12]
    adds    r1, #1
    subs    r0, #1
    bne     store_loop
    .global store_done
store_done:
    b       .

    .global mix_loop
mix_loop:
    ldr     r1, [r7]
    adds    r1, #3
    str     r1, [r7]
    ldrh    r2, [r7, #4]
    add     r2, r1
    strh    r2, [r7, #4]
    ldr     r3, [r7, #8]
    str     r3, [r7, #12]
    subs    r0, #1
    bne     mix_loop
    .global mix_done
mix_done:
    b       .
    .pool
