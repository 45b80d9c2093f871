/* Sleep, one case per run: the test writes the case number to results word 0 at main. TIM2
 * updates every 1000 cycles from its start; its handler counts its entries in results word 1.
 *
 *  1 CPSID I; WFI: wakes at the update without taking it; CPSIE I then takes it.
 *  2 SEV; WFE goes on at once; WFE sleeps until the update's interrupt is taken; the return
 *    set the event register, so the next WFE goes on at once; YIELD is a hint.
 *  3 SEVONPEND with TIM2's line not enabled in the NVIC: WFE wakes when it becomes pending.
 *  4 WFE with nothing that could wake it: the core sleeps to the end of the run.
 *  5 SLEEPONEXIT: after the first handler the core sleeps instead of returning; each later
 *    update's handler chains onto the frame left stacked. The thread loop counts in word 2.
 *  6 WFI with SLEEPDEEP: the part's Stop mode, not simulated. */
#include "image.inc"
    RESULTS

    .macro CASE n
    cmp     r0, #\n
    beq     case_\n
    .endm

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]
    .irp    n, 1, 2, 3, 4, 5, 6
    CASE    \n
    .endr
    b       .

case_1:
    TIM2_TIME_BASE 999
    cpsid   i
    TIM2_UPDATE_IRQ_START
    .global wfi_masked
wfi_masked:
    wfi
    .global wfi_woke
wfi_woke:
    cpsie   i
    .global wfi_taken
wfi_taken:
    b       .

case_2:
    TIM2_TIME_BASE 999
    TIM2_UPDATE_IRQ_START
    sev
    .global wfe_set
wfe_set:
    wfe
    .global wfe_sleep
wfe_sleep:
    wfe
    .global wfe_after
wfe_after:
    wfe
    .global wfe_done
wfe_done:
    yield
    b       .

case_3:
    ldr     r1, =SCB_SCR
    movs    r2, #0x10                    /* SEVONPEND */
    str     r2, [r1]
    TIM2_TIME_BASE 999
    strh    r1, [r0, #0x0C]              /* DIER: UIE, the line rises; not enabled in the NVIC */
    strh    r1, [r0, #0x00]              /* CR1: CEN */
    .global wfe_pend
wfe_pend:
    wfe
    .global wfe_pend_woke
wfe_pend_woke:
    b       .

case_4:
    .global wfe_forever
wfe_forever:
    wfe
    .global wfe_never
wfe_never:
    b       .

case_5:
    ldr     r1, =SCB_SCR
    movs    r2, #0x02                    /* SLEEPONEXIT */
    str     r2, [r1]
    TIM2_TIME_BASE 999
    TIM2_UPDATE_IRQ_START
    movs    r4, #0
    .global thread_loop
thread_loop:
    adds    r4, #1
    str     r4, [r7, #8]
    b       thread_loop

case_6:
    ldr     r1, =SCB_SCR
    movs    r2, #0x04                    /* SLEEPDEEP */
    str     r2, [r1]
    .global wfi_deep
wfi_deep:
    wfi
    b       .
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    adds    r3, #1
    str     r3, [r2, #4]
    bx      lr
    .pool
