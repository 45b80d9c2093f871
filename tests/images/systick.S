/* SysTick at 1 ms, as SysTick_Config(72000) sets it up at 72 MHz: RVR 71999, SysTick's
 * priority byte, CVR cleared, then CSR with CLKSOURCE (the core clock), TICKINT and ENABLE.
 * With REF_CLOCK it counts on HCLK/8 instead, RVR 8999: also 1 ms. main then idles;
 * SysTick_Handler counts its entries in results word 1. */
#include "image.inc"
    RESULTS

    FUNC main
main:
    ldr     r7, =results
    CLOCK_72MHZ_AT
    ldr     r0, =SYST_RVR
#ifdef REF_CLOCK
    ldr     r1, =8999
    movs    r2, #3                       /* TICKINT, ENABLE */
#else
    ldr     r1, =71999
    movs    r2, #7                       /* CLKSOURCE, TICKINT, ENABLE */
#endif
    str     r1, [r0]
    ldr     r0, =SCB_SHPR3
    movs    r1, #0xF0
    strb    r1, [r0, #3]
    ldr     r0, =SYST_CVR
    movs    r1, #0
    str     r1, [r0]
    ldr     r0, =SYST_CSR
    .global systick_enable
systick_enable:
    str     r2, [r0]
    .global idle
idle:
    b       .
    .pool

    FUNC SysTick_Handler
SysTick_Handler:
    ldr     r0, =results
    ldr     r1, [r0, #4]
    adds    r1, #1
    str     r1, [r0, #4]
    bx      lr
    .pool
