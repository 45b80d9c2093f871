/* An image with a stack of its own making, as an RTOS application's: 4 KiB at the top of RAM
 * (_estack, _Min_Stack_Size in big_stack.ld), 0x800 bytes of bss far below it. Reset_Handler
 * takes 3000 bytes of the stack, marks the deepest word, and waits. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a"
    .word   _estack
    .word   Reset_Handler + 1
    .rept   14
    .word   Default_Handler + 1
    .endr

    .bss
    .global pool
pool:
    .space  0x800
    .size   pool, 0x800

    .text
    .global Reset_Handler
    .thumb_func
    .type   Reset_Handler, %function
Reset_Handler:
    sub     sp, sp, #3000
    ldr     r0, =0x5A5A5A5A
    str     r0, [sp]
1:  b       1b

    .thumb_func
    .type   Default_Handler, %function
Default_Handler:
    b       Default_Handler
