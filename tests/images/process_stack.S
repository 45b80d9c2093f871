/* The process stack and unprivileged thread mode, as an RTOS kernel uses them:
 *  - thread mode moves to the process stack (PSP 0x20003000, CONTROL.SPSEL); PendSV's frame goes
 *    there, its EXC_RETURN is 0xFFFFFFFD and the return comes back to it;
 *  - unprivileged (CONTROL.nPRIV), CPSID I and MSR BASEPRI are ignored and MSP reads as 0;
 *    with CCR.USERSETMPEND it may still pend IRQ 0 (not enabled) through NVIC_STIR;
 *  - SVC raises privilege: its handler clears nPRIV, and thread mode is privileged again.
 * results: +0 MSP and +4 SP in thread mode on the process stack, +8 SP after PendSV, +12
 * PRIMASK and +16 BASEPRI after the ignored writes, +20 CONTROL after SVC, +24 PRIMASK after
 * CPSID I then, +28 SP, +32 PSP and +36 LR in PendSV_Handler, +40 CONTROL in SVC_Handler,
 * +44 MSP read unprivileged. */
#include "image.inc"
    RESULTS

    .equ    PSP_TOP, 0x20003000

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =PSP_TOP
    msr     psp, r0
    movs    r0, #2                       /* SPSEL */
    msr     control, r0
    isb
    mrs     r0, msp
    str     r0, [r7, #0]
    mov     r0, sp
    str     r0, [r7, #4]
    ldr     r0, =SCB_ICSR
    mov     r1, #(1 << 28)               /* PENDSVSET */
    str     r1, [r0]
    mov     r0, sp
    str     r0, [r7, #8]

    ldr     r0, =SCB_CCR
    movs    r1, #2                       /* USERSETMPEND */
    str     r1, [r0]
    movs    r0, #3                       /* SPSEL, nPRIV */
    msr     control, r0
    isb
    ldr     r0, =NVIC_STIR
    movs    r1, #0
    str     r1, [r0]
    cpsid   i
    mrs     r0, primask
    str     r0, [r7, #12]
    movs    r1, #0x40
    msr     basepri, r1
    mrs     r0, basepri
    str     r0, [r7, #16]
    mrs     r0, msp
    str     r0, [r7, #44]
    svc     #0
    mrs     r0, control
    str     r0, [r7, #20]
    cpsid   i
    mrs     r0, primask
    str     r0, [r7, #24]
    .global done
done:
    b       .
    .pool

    FUNC PendSV_Handler
PendSV_Handler:
    mov     r0, sp
    str     r0, [r7, #28]
    mrs     r0, psp
    str     r0, [r7, #32]
    str     lr, [r7, #36]
    bx      lr

    FUNC SVC_Handler
SVC_Handler:
    mrs     r0, control
    str     r0, [r7, #40]
    movs    r0, #0                       /* nPRIV cleared: thread mode privileged again */
    msr     control, r0
    bx      lr
