/* Exception entry and return as the tests look at them. Built twice: as the core resets
 * (CCR.STKALIGN clear, frames word-aligned) and with STKALIGN, which main sets first.
 *
 * 1. Frame: with SP 4 bytes off 8-byte alignment and known values in R0-R3, R12, LR and APSR,
 *    main pends IRQ 4 (FLASH_IRQHandler), which copies its stack frame, SP and LR to results.
 * 2. Order: with PRIMASK set, main pends IRQ 1 (priority 0x40), IRQ 2 and IRQ 3 (both 0x20) at
 *    once, then clears PRIMASK. IRQ 2 goes first (lower number among equals), IRQ 3 and IRQ 1
 *    follow by tail-chaining. IRQ 1's handler pends IRQ 0 (0x00, pre-empts it, nested) and IRQ 6
 *    (0x40, equal: waits, then tail-chains after IRQ 1).
 * Each handler of step 2 appends its line number to a log; IRQ 1 appends 0x81 when it goes on
 * after the pre-emption.
 *
 * results: +0 frame copy (8 words), +32 SP and +36 LR in FLASH_IRQHandler, +40 LR in
 * WWDG_IRQHandler, +44 log length, +48 log (words). */
#include "image.inc"
    RESULTS

    .macro LOG n
    ldr     r0, =results
    ldr     r1, [r0, #44]
    add     r2, r0, r1, lsl #2
    movs    r3, #\n
    str     r3, [r2, #48]
    adds    r1, #1
    str     r1, [r0, #44]
    .endm

    FUNC main
main:
    ldr     r7, =results
#ifdef STKALIGN
    ldr     r0, =SCB_CCR                 /* STKALIGN: frames on 8 bytes (0 at reset on r1p1) */
    ldr     r1, [r0]
    orr     r1, r1, #0x200
    str     r1, [r0]
#endif
    ldr     r0, =NVIC_IPR
    movs    r1, #0x40
    strb    r1, [r0, #1]
    strb    r1, [r0, #6]
    movs    r1, #0x20
    strb    r1, [r0, #2]
    strb    r1, [r0, #3]
    ldr     r0, =NVIC_ISER0
    movs    r1, #0x5F                    /* IRQ 0 to 4 and 6 */
    str     r1, [r0]

    /* 1. the frame */
    sub     sp, #4
    ldr     r0, =0x10101010
    ldr     r1, =0x21212121
    ldr     r2, =0x32323232
    ldr     r3, =0x43434343
    ldr     r4, =0xC0C0C0C0
    mov     r12, r4
    ldr     r4, =0x1E1E1E1F
    mov     lr, r4
    ldr     r4, =0xA0000000              /* N and C */
    msr     APSR_nzcvq, r4
    ldr     r5, =NVIC_ISPR0
    ldr     r6, =(1 << 4)
    .global frame_pend
frame_pend:
    str     r6, [r5]
    .global frame_return
frame_return:                            /* taken right after the store: the return address */
    nop
    .global frame_done
frame_done:                              /* registers, flags and SP as they were */
    nop
    add     sp, #4

    /* 2. priority order, tail-chaining, pre-emption */
    cpsid   i
    ldr     r5, =NVIC_ISPR0
    movs    r6, #0x0E                    /* IRQ 1, 2, 3 */
    str     r6, [r5]
    cpsie   i
    .global chained_done
chained_done:
    nop
    b       .
    .pool

    FUNC FLASH_IRQHandler
FLASH_IRQHandler:
    mov     r0, sp
    ldr     r1, =results
    str     r0, [r1, #32]
    str     lr, [r1, #36]
    .irp    off, 0, 4, 8, 12, 16, 20, 24, 28
    ldr     r2, [r0, #\off]
    str     r2, [r1, #\off]
    .endr
    bx      lr
    .pool

    FUNC WWDG_IRQHandler
WWDG_IRQHandler:
    LOG     0
    ldr     r0, =results
    str     lr, [r0, #40]
    bx      lr
    .pool

    FUNC PVD_IRQHandler
PVD_IRQHandler:
    LOG     1
    ldr     r0, =NVIC_ISPR0
    movs    r1, #0x41                    /* IRQ 0 and 6 */
    str     r1, [r0]
    b       1f
1:  LOG     0x81
    bx      lr
    .pool

    FUNC TAMPER_IRQHandler
TAMPER_IRQHandler:
    LOG     2
    bx      lr
    .pool

    FUNC RTC_IRQHandler
RTC_IRQHandler:
    LOG     3
    bx      lr
    .pool

    FUNC EXTI0_IRQHandler
EXTI0_IRQHandler:
    LOG     6
    bx      lr
    .pool
