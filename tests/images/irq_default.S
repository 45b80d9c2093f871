/* main enables interrupt line 5 (RCC), which has no handler of its own, and pends it through
 * NVIC_ISPR0: Default_Handler. */
#include "image.inc"
    RESULTS
    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =NVIC_ISER0
    movs    r1, #(1 << 5)
    str     r1, [r0]
    ldr     r0, =NVIC_ISPR0
    str     r1, [r0]
    b       .
    .pool
