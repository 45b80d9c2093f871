/* An interrupt during an LDM. TIM2 updates every 1001 cycles (ARR 1000) with its interrupt
 * enabled while main loops over LDMIA r0!, {r1-r12} (13 cycles) from a table of the words 1 to 12
 * in flash, then checks every register and the written-back base; a loop takes 46 cycles, so the
 * updates land at every offset of it in turn. A failed check counts in results word 0.
 * TIM2_IRQHandler (it keeps r4-r11) clears UIF and records, per entry k (up to 20): results word
 * 2 + 2k the stacked return address, word 3 + 2k the stacked xPSR; word 1 counts the entries. */
#include "image.inc"
    RESULTS

    .macro CHECK reg, value
    cmp     \reg, #\value
    bne     bad
    .endm

    FUNC main
main:
    TIM2_TIME_BASE 1000
    TIM2_UPDATE_IRQ_START
    .global ldm_loop
ldm_loop:
    ldr     r0, =table
    .global ldm_insn
ldm_insn:
    ldmia.w r0!, {r1-r12}
    CHECK   r1, 1
    CHECK   r2, 2
    CHECK   r3, 3
    CHECK   r4, 4
    CHECK   r5, 5
    CHECK   r6, 6
    CHECK   r7, 7
    CHECK   r8, 8
    CHECK   r9, 9
    CHECK   r10, 10
    CHECK   r11, 11
    CHECK   r12, 12
    ldr     r1, =table + 48
    cmp     r0, r1
    bne     bad
    b       ldm_loop
bad:
    ldr     r1, =results
    ldr     r2, [r1]
    adds    r2, #1
    str     r2, [r1]
    b       ldm_loop
    .pool
    .balign 4
table:
    .word   1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    cmp     r3, #20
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
