/* Two writes the model notes and that change nothing the firmware relies on: EXTI_EMR line 0
 * (an event request to the core, not modelled) and a reset pulse of GPIOA through RCC_APB2RSTR
 * (set, then cleared). Then an idle branch in a function with a C++ name, mangled as the
 * compiler gives it: (anonymous namespace)::wait_here(). Results word 1 is set to 1 once both
 * writes are done. */
#include "image.inc"
#include "periph.inc"
    .equ    RCC_APB2RSTR, 0x4002100C
    RESULTS

    FUNC main
main:
    ldr     r0, =EXTI
    movs    r1, #1
    str     r1, [r0, #0x04]              /* EXTI_EMR: MR0 */
    ldr     r0, =RCC_APB2RSTR
    movs    r1, #(1 << 2)                /* IOPARST */
    str     r1, [r0]
    movs    r1, #0
    str     r1, [r0]
    ldr     r7, =results
    movs    r1, #1
    str     r1, [r7, #4]
    b       _ZN12_GLOBAL__N_19wait_hereEv
    .pool

    FUNC _ZN12_GLOBAL__N_19wait_hereEv
_ZN12_GLOBAL__N_19wait_hereEv:
    b       .
