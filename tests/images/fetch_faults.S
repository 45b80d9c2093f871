/* Fetches the core cannot make, the state that leads a run to them, and two faults of the
 * ARMv7-M core: one case each. The test writes the case number to results word 0 while the core
 * stands at main; main sets up that case. Every case ends in the handler the fault is taken to
 * (the start-up's defaults spin; the start-up has set MEMFAULTENA, BUSFAULTENA, USGFAULTENA).
 *
 *  1 SVC_Handler returns to a frame with pc 0x30000000 and xPSR 0x07000000: an IT block (EQ, Z
 *    clear) at an address with nothing there
 *  2 ITTTT EQ at 0x0000FFFC, the last word of the boot alias, with Z clear: the block goes on
 *    past the alias's end
 *  3 the same at 0x0800FFFC, past the end of flash
 *  4 the same written to 0x20004FFC, past the end of RAM
 *  5 BX to 0xFFFFFFF9 in thread mode: not an exception return there, a branch to 0xFFFFFFF8
 *    (execute-never)
 *  6 case 5 with MEMFAULTENA clear
 *  7 LDR.W (literal) of an unaligned word with CCR.UNALIGN_TRP
 *  8 case 7 with USGFAULTENA clear */
#include "image.inc"
    RESULTS

    .equ    ITTTT_EQ_NOP, 0xBF00BF01     /* ITTTT EQ, then NOP: halfwords in memory order */

    .macro  CASE n
    cmp     r0, #\n
    beq     case_\n
    .endm

/* Placed at 0x0800FFFC by the image's link (--section-start): the last word of flash. */
    .section .flash_tail, "ax"
    .global flash_tail
flash_tail:
    .word   ITTTT_EQ_NOP
    .text

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, [r7]
    .irp    n, 1, 2, 3, 4, 5, 6, 7, 8
    CASE    \n
    .endr
    b       .

case_1:
    svc     #0
    b       .
case_2:
    ldr     r1, =0x0000FFFD              /* flash_tail through the boot alias */
    b       it_off_the_end
case_3:
    ldr     r1, =flash_tail + 1
    b       it_off_the_end
case_4:
    ldr     r1, =0x20004FFC
    ldr     r2, =ITTTT_EQ_NOP
    str     r2, [r1]
    adds    r1, #1
it_off_the_end:
    movs    r0, #1                       /* Z clear: EQ fails */
    bx      r1
case_6:
    ldr     r1, =SCB_SHCSR
    ldr     r2, [r1]
    bic     r2, r2, #0x10000             /* MEMFAULTENA */
    str     r2, [r1]
case_5:
    ldr     r4, =0xFFFFFFF9
    bx      r4
case_8:
    ldr     r1, =SCB_SHCSR
    ldr     r2, [r1]
    bic     r2, r2, #0x40000             /* USGFAULTENA */
    str     r2, [r1]
case_7:
    ldr     r1, =SCB_CCR
    ldr     r2, [r1]
    orr     r2, r2, #0x08                /* UNALIGN_TRP */
    str     r2, [r1]
    .balign 4
    .global fault_7
fault_7:
    .inst.w 0xF8DF2001                   /* ldr.w r2, [pc, #1]: the word at fault_7 + 5 */
    b       .
    .ltorg

/* Case 1: the frame's return address and xPSR replaced, then the return. */
    FUNC SVC_Handler
SVC_Handler:
    ldr     r0, =UNMAPPED
    str     r0, [sp, #24]
    ldr     r0, =0x07000000              /* T, ITSTATE 0x03: EQ, two more instructions */
    str     r0, [sp, #28]
    bx      lr
