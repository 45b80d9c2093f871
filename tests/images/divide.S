/* SDIV and UDIV by 0 with CCR.DIV_0_TRP clear, as the core resets: the quotient is 0 and no
 * fault is raised. results: +0 SDIV by 0, +4 UDIV by 0, +8 -100 / 7 (SDIV), +12 100 / 7. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    mvn     r4, #0                       /* r4 = -1: any quotient but 0 shows */
    movs    r1, #100
    movs    r2, #0
    mov     r3, r4
    sdiv    r3, r1, r2
    str     r3, [r7, #0]
    mov     r3, r4
    udiv    r3, r1, r2
    str     r3, [r7, #4]
    movs    r2, #7
    negs    r5, r1
    sdiv    r3, r5, r2
    str     r3, [r7, #8]
    udiv    r3, r1, r2
    str     r3, [r7, #12]
    .global done
done:
    b       .
    .pool
