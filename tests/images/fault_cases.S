/* One fault per case, as the core raises it. The test writes the case number to results word 0
 * while the core stands at main; main sets up that case and makes the faulting access or
 * instruction at fault_<n>. Every case ends in the handler the fault is taken to (the start-up's
 * defaults spin; the start-up has set MEMFAULTENA, BUSFAULTENA and USGFAULTENA).
 *
 *  1 UDF                          8 STR to 0x30000000 (buffered: imprecise)
 *  2 QADD (DSP extension)         9 BX to 0xE0001001 (execute-never)
 *  3 SDIV by 0, CCR.DIV_0_TRP    10 BX to 0x30000001 (nothing there)
 *  4 LDRD at a word + 2          11 unprivileged STR to NVIC_ISER0
 *  5 LDM at a word + 2           12 BKPT
 *  6 LDR at a word + 2, UNALIGN_TRP 13 BX to an even address
 *  7 LDR from 0x30000000         14 UDF with USGFAULTENA clear
 * 15 the vector table moved to RAM with HardFault's entry and no room for IRQ 16's:
 *    IRQ 16 pended, its vector read beyond RAM (VECTTBL), HardFault from the moved table. */
#include "image.inc"
    RESULTS

    .equ    RAM_TABLE, 0x20004F80        /* 32 entries to the end of RAM */

    .macro  CASE n
    cmp     r0, #\n
    beq     case_\n
    .endm

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]
    .irp    n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    CASE    \n
    .endr
    b       .

case_1:
    .global fault_1
fault_1:
    udf     #0
case_2:
    movs    r1, #1
    .global fault_2
fault_2:
    .inst.w 0xFA81F082                   /* qadd r0, r2, r1: DSP, not on this core */
case_3:
    ldr     r1, =SCB_CCR
    ldr     r2, [r1]
    orr     r2, r2, #0x10                /* DIV_0_TRP */
    str     r2, [r1]
    movs    r2, #0
    .global fault_3
fault_3:
    sdiv    r3, r1, r2
case_4:
    add     r1, r7, #2
    .global fault_4
fault_4:
    ldrd    r2, r3, [r1]
case_5:
    add     r1, r7, #2
    .global fault_5
fault_5:
    ldm     r1, {r2, r3}
case_6:
    ldr     r1, =SCB_CCR
    ldr     r2, [r1]
    orr     r2, r2, #0x08                /* UNALIGN_TRP */
    str     r2, [r1]
    add     r1, r7, #2
    .global fault_6
fault_6:
    ldr     r2, [r1]
case_7:
    ldr     r1, =UNMAPPED
    .global fault_7
fault_7:
    ldr     r2, [r1]
case_8:
    ldr     r1, =UNMAPPED
    .global fault_8
fault_8:
    str     r1, [r1]
    .global after_8
after_8:
    nop
    b       .
case_9:
    ldr     r1, =0xE0001001
    .global fault_9
fault_9:
    bx      r1
case_10:
    ldr     r1, =(UNMAPPED + 1)
    .global fault_10
fault_10:
    bx      r1
case_11:
    movs    r1, #1                       /* CONTROL.nPRIV: thread mode unprivileged */
    msr     control, r1
    isb
    ldr     r1, =NVIC_ISER0
    movs    r2, #1
    .global fault_11
fault_11:
    str     r2, [r1]
case_12:
    .global fault_12
fault_12:
    bkpt    #0
case_13:
    ldr     r1, =after_13                /* Thumb bit clear */
    .global fault_13
fault_13:
    bx      r1
    .global after_13
after_13:
    b       .
case_14:
    ldr     r1, =SCB_SHCSR
    ldr     r2, [r1]
    bic     r2, r2, #0x00040000          /* USGFAULTENA */
    str     r2, [r1]
    .global fault_14
fault_14:
    udf     #1
case_15:
    ldr     r1, =RAM_TABLE
    ldr     r2, =ram_table_hardfault
    str     r2, [r1, #12]                /* HardFault, exception 3 */
    ldr     r2, =SCB_VTOR
    str     r1, [r2]
    ldr     r1, =NVIC_ISER0
    ldr     r2, =(1 << 16)
    str     r2, [r1]
    ldr     r1, =NVIC_ISPR0
    .global fault_15
fault_15:
    str     r2, [r1]
    .global after_15
after_15:
    b       .
    .pool

    .global ram_table_hardfault
    .thumb_func
ram_table_hardfault:
    b       .
