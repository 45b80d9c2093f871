/* An application linked behind a boot loader: its vector table, from the start-up module, lies at
 * 0x08002000 (the rule's FLASH), and the flash below is the boot loader's. Booted as the boot
 * loader hands over (SCB_VTOR at its table, SP and PC from there), it
 *   - takes three SysTick exceptions from that table (its own SysTick_Handler counts `ticks`),
 *     then stops SysTick and sets PB1 high;
 *   - moves SCB_VTOR to a second table of its own, `moved_table`, and pends PendSV, which runs
 *     Moved_PendSV from there (counting `pends`), not the start-up's PendSV_Handler.
 * Then it waits for ever. */
#include "image.inc"

    .equ    RCC_APB2ENR, 0x40021018
    .equ    GPIOB_CRL,   0x40010C00
    .equ    GPIOB_BSRR,  0x40010C10

    .section .data.counts, "aw"
    .balign 4
    .global ticks
ticks:
    .word   0
    .size   ticks, 4
    .global pends
pends:
    .word   0
    .size   pends, 4

    .text
    FUNC SysTick_Handler
SysTick_Handler:
    ldr     r0, =ticks
    ldr     r1, [r0]
    adds    r1, r1, #1
    str     r1, [r0]
    bx      lr
    .size   SysTick_Handler, . - SysTick_Handler

    FUNC Moved_PendSV
Moved_PendSV:
    ldr     r0, =pends
    ldr     r1, [r0]
    adds    r1, r1, #1
    str     r1, [r0]
    bx      lr
    .size   Moved_PendSV, . - Moved_PendSV

    FUNC main
main:
    /* SysTick every 1000 core cycles, with its exception. */
    ldr     r0, =SYST_RVR
    ldr     r1, =999
    str     r1, [r0]
    ldr     r0, =SYST_CVR
    movs    r1, #0
    str     r1, [r0]
    ldr     r0, =SYST_CSR
    movs    r1, #7                       /* ENABLE, TICKINT, CLKSOURCE: the core clock */
    str     r1, [r0]
    ldr     r2, =ticks
1:  ldr     r1, [r2]
    cmp     r1, #3
    blo     1b
    movs    r1, #0
    str     r1, [r0]                     /* SysTick stopped */
    /* PB1 a push-pull output, set high. */
    ldr     r0, =RCC_APB2ENR
    ldr     r1, [r0]
    orr     r1, r1, #(1 << 3)            /* IOPBEN */
    str     r1, [r0]
    ldr     r0, =GPIOB_CRL
    ldr     r1, [r0]
    bic     r1, r1, #0xF0
    orr     r1, r1, #0x20                /* MODE1 2 MHz output, CNF1 push-pull */
    str     r1, [r0]
    ldr     r0, =GPIOB_BSRR
    movs    r1, #(1 << 1)
    str     r1, [r0]
    /* The second table, then PendSV from it. */
    ldr     r0, =SCB_VTOR
    ldr     r1, =moved_table
    str     r1, [r0]
    dsb
    ldr     r0, =SCB_ICSR
    mov     r1, #(1 << 28)               /* PENDSVSET */
    str     r1, [r0]
    dsb
    isb
    b       .
    .size   main, . - main
    .pool

/* The system part of a second vector table, on the 256-byte boundary SCB_VTOR needs. */
    .section .rodata.moved_table, "a"
    .balign 256
    .global moved_table
moved_table:
    .word   __initial_sp
    .word   Reset_Handler
    .word   NMI_Handler
    .word   HardFault_Handler
    .word   MemManage_Handler
    .word   BusFault_Handler
    .word   UsageFault_Handler
    .word   0, 0, 0, 0
    .word   SVC_Handler
    .word   DebugMon_Handler
    .word   0
    .word   Moved_PendSV
    .word   SysTick_Handler
    .size   moved_table, . - moved_table
