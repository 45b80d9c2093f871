/* Two kinds of writes the model notes and that change nothing the firmware relies on: EXTI_EMR
 * line 0 (an event request to the core, not modelled) and two writes of 0 to I2C1_CR1 (a block
 * the model does not have). Then an idle branch in a function with a C++ name, mangled as the
 * compiler gives it: (anonymous namespace)::wait_here(). Results word 1 is set to 1 once both
 * writes are done. */
#include "image.inc"
#include "periph.inc"
    .equ    I2C1_CR1, 0x40005400
    RESULTS

    FUNC main
main:
    ldr     r0, =EXTI
    movs    r1, #1
    str     r1, [r0, #0x04]              /* EXTI_EMR: MR0 */
    ldr     r0, =I2C1_CR1
    movs    r1, #0
    str     r1, [r0]
    str     r1, [r0]
    ldr     r7, =results
    movs    r1, #1
    str     r1, [r7, #4]
    b       _ZN12_GLOBAL__N_19wait_hereEv
    .pool

    FUNC _ZN12_GLOBAL__N_19wait_hereEv
_ZN12_GLOBAL__N_19wait_hereEv:
    b       .
