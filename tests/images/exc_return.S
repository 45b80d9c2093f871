/* Exception returns the ARMv7-M architecture refuses, and two it allows: one case each. The test
 * writes the case number to results word 0 while the core stands at main; main sets up that
 * case and calls SVC (thread mode, flags Z and C set: xPSR 0x61000000), whose handler returns
 * as the case says. Priorities: SVCall 0x80, PendSV 0x40 (PendSV pre-empts SVCall).
 *
 *  1 SVCall returns with EXC_RETURN 0xFFFFFFF5 (bits 3:0 reserved)
 *  2 0xFFFFFFE1 (bit 4 clear: an FP frame, which this core has not)
 *  3 0xF0000009 (bits 27:4 not all ones)
 *  4 PendSV, nested in SVCall, returns to thread mode (0xFFFFFFF9), CCR.NONBASETHRDENA clear
 *  5 case 4 with NONBASETHRDENA set and a frame made for thread mode (IPSR 0, pc thread_resume):
 *    the return is allowed; thread mode runs with SVCall active and meets UDF there
 *  6 SVCall, the only exception active, returns to handler mode (0xFFFFFFF1)
 *  7 case 1 with USGFAULTENA clear
 *  8 case 4 with UsageFault at priority 0xC0, below the SVCall still active
 *  9 NMI, taken with FAULTMASK set in thread mode, returns with 0xFFFFFFF5
 * 10 PendSV returns to SVCall's code with IPSR 15 in its frame; that code's return then comes
 *    from SysTick, which is not active
 * 11 SVCall returns to thread mode with IPSR 5 in the frame
 * 12 SVCall returns to a stacked pc with bit 0 set
 * 13 SVCall returns to a stacked xPSR with T clear
 * 14 SVCall returns on the process stack, PSP at an address with nothing there
 * 15 the same with PSP 16 bytes below the end of RAM: the frame runs past it
 *
 * Every fault handler records, then spins: results +8 CFSR, +12 HFSR, +16 stacked pc, +20
 * stacked xPSR, +24 EXC_RETURN (LR), +28 the frame's address (PSP when LR is 0xFFFFFFFD, else MSP),
 * +32 SHCSR. The frame is not read after UNSTKERR. +36 IPSR in thread mode (case 5), +40 MSP at
 * SVCall's entry, +44 MSP at PendSV's entry. */
#include "image.inc"
    RESULTS

    .equ    SCB_SHPR1, 0xE000ED18
    .equ    SCB_SHPR2, 0xE000ED1C
    .equ    PENDSVSET, 1 << 28
    .equ    NMIPENDSET, 1 << 31

    .macro  CASE n
    cmp     r0, #\n
    beq     case_\n
    .endm

    .macro  SVC_CASE n
    cmp     r0, #\n
    beq     svc_\n
    .endm

    .macro  RETURN_WITH value
    ldr     lr, =\value
    bx      lr
    .endm

/* The fault handler's record; r0-r3 are free (the frame keeps them). */
    .macro  RECORD
    ldr     r0, =results
    ldr     r1, =SCB_CFSR
    ldr     r1, [r1]
    str     r1, [r0, #8]
    ldr     r2, =SCB_HFSR
    ldr     r2, [r2]
    str     r2, [r0, #12]
    str     lr, [r0, #24]
    cmn     lr, #3                       /* 0xFFFFFFFD: the process stack */
    ite     ne
    mrsne   r2, msp
    mrseq   r2, psp
    str     r2, [r0, #28]
    ldr     r3, =SCB_SHCSR
    ldr     r3, [r3]
    str     r3, [r0, #32]
    tst     r1, #0x800                   /* UNSTKERR: the frame cannot be read */
    bne     1f
    ldr     r3, [r2, #24]
    str     r3, [r0, #16]
    ldr     r3, [r2, #28]
    str     r3, [r0, #20]
1:
    .endm

    FUNC main
main:
    ldr     r1, =SCB_SHPR2
    mov     r2, #0x80000000              /* SVCall 0x80 */
    str     r2, [r1]
    ldr     r1, =SCB_SHPR3
    mov     r2, #0x00400000              /* PendSV 0x40 */
    str     r2, [r1]
    ldr     r7, =results
    ldr     r0, [r7]
    .irp    n, 5, 7, 8, 9
    CASE    \n
    .endr
    b       do_svc
case_5:
    ldr     r1, =SCB_CCR
    ldr     r2, [r1]
    orr     r2, r2, #1                   /* NONBASETHRDENA */
    str     r2, [r1]
    b       do_svc
case_7:
    ldr     r1, =SCB_SHCSR
    ldr     r2, [r1]
    bic     r2, r2, #0x40000             /* USGFAULTENA */
    str     r2, [r1]
    b       do_svc
case_8:
    ldr     r1, =SCB_SHPR1
    mov     r2, #0x00C00000              /* UsageFault 0xC0 */
    str     r2, [r1]
    b       do_svc
case_9:
    cpsid   f
    ldr     r1, =SCB_ICSR
    mov     r2, #NMIPENDSET
    str     r2, [r1]
    b       .
do_svc:
    cmp     r0, r0                       /* Z and C set, N and V clear */
    svc     #0
    .global after_svc
after_svc:
    b       .

/* Case 5: thread mode with SVCall still active. */
    .global thread_resume
thread_resume:
    mrs     r1, ipsr
    str     r1, [r7, #36]
    .global thread_udf
thread_udf:
    udf     #0
    b       .
    .size   main, . - main
    .ltorg

    FUNC SVC_Handler
SVC_Handler:
    ldr     r3, =results
    mrs     r2, msp
    str     r2, [r3, #40]
    ldr     r0, [r3]
    .irp    n, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15
    SVC_CASE \n
    .endr
    b       .
svc_1:
svc_7:
    RETURN_WITH 0xFFFFFFF5
svc_2:
    RETURN_WITH 0xFFFFFFE1
svc_3:
    RETURN_WITH 0xF0000009
svc_4:
svc_5:
svc_8:
svc_10:
    ldr     r1, =SCB_ICSR
    mov     r2, #PENDSVSET
    cmp     r0, r0                       /* Z and C set: xPSR 0x6100000B in PendSV's frame */
    str     r2, [r1]
    .global svc_after_pend
svc_after_pend:
    bx      lr                           /* case 10: returns as SysTick */
svc_6:
    RETURN_WITH 0xFFFFFFF1
svc_11:
    ldr     r1, [sp, #28]
    orr     r1, r1, #5
    str     r1, [sp, #28]
    bx      lr
svc_12:
    ldr     r1, [sp, #24]
    orr     r1, r1, #1
    str     r1, [sp, #24]
    bx      lr
svc_13:
    ldr     r1, [sp, #28]
    bic     r1, r1, #0x01000000          /* T */
    str     r1, [sp, #28]
    bx      lr
svc_14:
    ldr     r1, =UNMAPPED
    b       1f
svc_15:
    ldr     r1, =0x20004FF0
1:  msr     psp, r1
    RETURN_WITH 0xFFFFFFFD
    .size   SVC_Handler, . - SVC_Handler
    .ltorg

    FUNC PendSV_Handler
PendSV_Handler:
    ldr     r3, =results
    mrs     r2, msp
    str     r2, [r3, #44]
    ldr     r0, [r3]
    cmp     r0, #5
    beq     pendsv_5
    cmp     r0, #10
    beq     pendsv_10
    RETURN_WITH 0xFFFFFFF9               /* cases 4 and 8 */
pendsv_5:
    ldr     r1, =thread_resume
    str     r1, [sp, #24]
    mov     r1, #0x01000000              /* T, IPSR 0 */
    str     r1, [sp, #28]
    RETURN_WITH 0xFFFFFFF9
pendsv_10:
    ldr     r1, [sp, #28]
    bfc     r1, #0, #9                   /* IPSR */
    orr     r1, r1, #15                  /* SysTick */
    str     r1, [sp, #28]
    bx      lr                           /* 0xFFFFFFF1, to SVCall's code */
    .size   PendSV_Handler, . - PendSV_Handler
    .ltorg

    FUNC NMI_Handler
NMI_Handler:
    RETURN_WITH 0xFFFFFFF5
    .size   NMI_Handler, . - NMI_Handler
    .ltorg

    .macro  FAULT_HANDLER name
    FUNC \name
\name:
    RECORD
    b       .
    .size   \name, . - \name
    .ltorg
    .endm

    FAULT_HANDLER HardFault_Handler
    FAULT_HANDLER BusFault_Handler
    FAULT_HANDLER UsageFault_Handler
