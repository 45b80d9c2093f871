/* The image defines its own SysTick_Handler: the vector table holds it in word 15. */
#include "image.inc"
    RESULTS
    FUNC SysTick_Handler
SysTick_Handler:
    bx      lr
    FUNC main
main:
    ldr     r7, =results
    b       .
    .pool
