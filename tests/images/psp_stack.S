/* Thread mode on the process stack. main points PSP at 0x20000300, below the main stack, sets
 * CONTROL.SPSEL (an ISB after), then pends IRQ 4 (FLASH_IRQHandler) through NVIC_ISPR0. The
 * handler runs on the main stack and records its SP (results word 0), its LR (word 1), PSP
 * (word 2) and the return address stacked on the process stack (word 3). Back in thread mode
 * main records SP (word 4) and CONTROL (word 5). */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r0, =NVIC_ISER0
    movs    r1, #(1 << 4)
    str     r1, [r0]
    ldr     r0, =0x20000300
    msr     psp, r0
    movs    r0, #2                       /* SPSEL */
    msr     control, r0
    isb
    ldr     r5, =NVIC_ISPR0
    movs    r6, #(1 << 4)
    .global psp_pend
psp_pend:
    str     r6, [r5]
    .global psp_return
psp_return:
    nop
    ldr     r7, =results
    mov     r0, sp
    str     r0, [r7, #16]
    mrs     r0, control
    str     r0, [r7, #20]
    .global psp_done
psp_done:
    b       .
    .pool

    FUNC FLASH_IRQHandler
FLASH_IRQHandler:
    ldr     r7, =results
    mov     r0, sp
    str     r0, [r7]
    str     lr, [r7, #4]
    mrs     r0, psp
    str     r0, [r7, #8]
    ldr     r1, [r0, #24]                /* stacked return address */
    str     r1, [r7, #12]
    bx      lr
    .pool
