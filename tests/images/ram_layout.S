/* An image with a RAM layout of its own: 0x14 bytes of initialised data (a preset word, then
 * four result words), so its stack lies at 0x20000018..0x20000417 and __initial_sp is
 * 0x20000418. main records the SP it starts on and the preset word as the start-up copied it,
 * then TIM2 counts up with ARR 999 and its update interrupt on; the handler counts its entries
 * and records the SP it runs on, just below the frame the core stacked.
 *   results word 0: SP at main      word 1: TIM2 entries
 *           word 2: preset, copied  word 3: SP in TIM2_IRQHandler */
#include "image.inc"

    .section .data.layout, "aw"
    .balign 4
    .global preset
preset:
    .word   0x5EED1234
    .global results
results:
    .space  16
    .size   results, 16
    .text

    FUNC main
main:
    ldr     r7, =results
    mov     r0, sp
    str     r0, [r7, #0]
    ldr     r0, =preset
    ldr     r0, [r0]
    str     r0, [r7, #8]
    TIM2_TIME_BASE 999
    TIM2_UPDATE_IRQ_START
    .global idle
idle:
    b       .
    .pool

    FUNC TIM2_IRQHandler
TIM2_IRQHandler:
    TIM2_ACK_UPDATE
    adds    r3, #1
    str     r3, [r2, #4]
    mov     r0, sp
    str     r0, [r2, #12]
    bx      lr
    .pool
