/* main loads from an address where no memory is: BusFault_Handler, or HardFault_Handler when
 * built with CLEAR_ENABLES, which clears the fault enables of SCB_SHCSR first. */
#include "image.inc"
    RESULTS
    FUNC main
main:
    ldr     r7, =results
#ifdef CLEAR_ENABLES
    ldr     r0, =SCB_SHCSR
    ldr     r1, [r0]
    bic     r1, r1, #0x00070000          /* MEMFAULTENA, BUSFAULTENA, USGFAULTENA */
    str     r1, [r0]
    dsb
#endif
    ldr     r0, =UNMAPPED
    .global bad_load
bad_load:
    ldr     r1, [r0]
    b       .
    .pool
