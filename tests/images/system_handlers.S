/* The system handlers and the masks, in five steps; each handler appends a number to a log.
 * Priorities, written byte by byte as NVIC_SetPriority does: SysTick 0x40, SVCall 0x80,
 * PendSV 0xC0.
 *
 * 1. LDREX, then PENDSVSET: PendSV (log 14) comes right after the store; the entry and the
 *    return clear the exclusive monitor, so the STREX after it fails (results +0: 1).
 * 2. SVC: its handler (11) pends SysTick, which pre-empts it (15; ICSR read there, +20), goes on
 *    (0x8B), pends IRQ 0 (disabled) and PendSV, which waits (ICSR read, +24), and returns:
 *    PendSV tail-chains (14).
 * 3. BASEPRI 0x40 holds a pended SysTick off (0xB0 logged first); BASEPRI 0x0F keeps only its
 *    implemented bits, reads 0 (+4) and masks nothing: SysTick (15) at once.
 * 4. PendSV (14) sets FAULTMASK and pends NMI, which pre-empts it (2; FAULTMASK there +8);
 *    NMI's return leaves FAULTMASK set (+12), PendSV's clears it (+16 in thread mode).
 * 5. BASEPRI 0x80 and SVC: SVCall cannot pre-empt, HardFault (FORCED) is taken instead.
 *
 * results: +0 STREX status, +4 BASEPRI, +8/+12/+16 FAULTMASK, +20/+24 ICSR, +28 step,
 * +32 log length, +36 log. */
#include "image.inc"
    RESULTS

    .equ    SCB_SHPR2, 0xE000ED1C

    .macro LOG n
    ldr     r0, =results
    ldr     r1, [r0, #32]
    add     r2, r0, r1, lsl #2
    movs    r3, #\n
    str     r3, [r2, #36]
    adds    r1, #1
    str     r1, [r0, #32]
    .endm

    .macro ICSR_SET bits
    ldr     r0, =SCB_ICSR
    ldr     r1, =\bits
    str     r1, [r0]
    .endm

    .macro STEP n
    movs    r0, #\n
    str     r0, [r7, #28]
    .endm

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =SCB_SHPR2
    movs    r1, #0x80
    strb    r1, [r0, #3]                 /* SVCall */
    ldr     r0, =SCB_SHPR3
    movs    r1, #0xC0
    strb    r1, [r0, #2]                 /* PendSV */
    movs    r1, #0x40
    strb    r1, [r0, #3]                 /* SysTick */

    /* 1 */
    STEP    1
    add     r5, r7, #64
    ldrex   r4, [r5]
    ICSR_SET (1 << 28)                   /* PENDSVSET */
    strex   r3, r4, [r5]
    str     r3, [r7, #0]

    /* 2 */
    STEP    2
    .global svc_call
svc_call:
    svc     #0
    .global svc_back
svc_back:

    /* 3 */
    STEP    3
    movs    r0, #0x40
    msr     basepri, r0
    ICSR_SET (1 << 26)                   /* PENDSTSET: held off */
    LOG     0xB0
    movs    r0, #0x0F
    msr     basepri, r0                  /* reads 0: SysTick now */
    mrs     r0, basepri
    str     r0, [r7, #4]

    /* 4 */
    STEP    4
    ICSR_SET (1 << 28)
    mrs     r0, faultmask
    str     r0, [r7, #16]

    /* 5 */
    STEP    5
    movs    r0, #0x80
    msr     basepri, r0
    .global svc_masked
svc_masked:
    svc     #1
    .global after_svc_masked
after_svc_masked:
    b       .
    .pool

    FUNC SVC_Handler
SVC_Handler:
    push    {lr}
    LOG     11
    ICSR_SET (1 << 26)                   /* SysTick: pre-empts at once */
    LOG     0x8B
    ldr     r0, =NVIC_ISPR0
    movs    r1, #1                       /* IRQ 0, not enabled: ISRPENDING only */
    str     r1, [r0]
    ICSR_SET (1 << 28)                   /* PendSV: waits */
    ldr     r0, =SCB_ICSR
    ldr     r1, [r0]
    str     r1, [r7, #24]
    ldr     r0, =(NVIC_ISPR0 + 0x80)     /* NVIC_ICPR0 */
    movs    r1, #1
    str     r1, [r0]
    pop     {pc}
    .pool

    FUNC SysTick_Handler
SysTick_Handler:
    LOG     15
    ldr     r0, [r7, #28]
    cmp     r0, #2
    bne     1f
    ldr     r0, =SCB_ICSR
    ldr     r1, [r0]
    str     r1, [r7, #20]
1:  bx      lr
    .pool

    FUNC PendSV_Handler
PendSV_Handler:
    LOG     14
    ldr     r0, [r7, #28]
    cmp     r0, #4
    bne     1f
    cpsid   f
    ICSR_SET (1 << 31)                   /* NMIPENDSET: pre-empts even FAULTMASK */
    mrs     r0, faultmask
    str     r0, [r7, #12]
1:  bx      lr
    .pool

    FUNC NMI_Handler
NMI_Handler:
    LOG     2
    mrs     r0, faultmask
    str     r0, [r7, #8]
    bx      lr
    .pool
