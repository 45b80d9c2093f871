/* main executes an undefined instruction: UsageFault_Handler, the fault enables being set. */
#include "image.inc"
    RESULTS
    FUNC main
main:
    ldr     r7, =results
    nop
    .global undefined_insn
undefined_insn:
    udf     #0
    b       .
    .pool
