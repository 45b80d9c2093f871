/* Byte and half-word stores and loads of GPIOC_ODR, a word-only register of an APB2 block: the
 * APB bridge makes each store a word store with the data in every byte lane, and each load a word
 * load whose lanes at the address are returned (RM0008 3.1). PC0-PC15 are push-pull outputs; the
 * test stops at each label and reads the pins and GPIOC_ODR. The loads go to the results: word 0
 * LDRB of ODR + 1, word 1 LDRH of ODR + 2, after `halfword`. */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    GPIOC,       0x40011000

    FUNC main
main:
    ldr     r0, =RCC_APB2ENR
    movs    r1, #(1 << 4)                /* IOPCEN */
    str     r1, [r0]
    ldr     r0, =GPIOC
    ldr     r1, =0x33333333              /* every pin a 50 MHz push-pull output */
    str     r1, [r0, #0x00]              /* CRL */
    str     r1, [r0, #0x04]              /* CRH */
    movs    r1, #0xAB
    strb    r1, [r0, #0x0C]              /* ODR: 0xABABABAB written, 0xABAB kept */
    .global byte
byte:
    ldr     r1, =0x1234
    strh    r1, [r0, #0x0C]              /* ODR: 0x12341234 written, 0x1234 kept */
    .global halfword
halfword:
    ldr     r7, =results
    ldrb    r1, [r0, #0x0D]              /* ODR bits 15:8: 0x12 */
    str     r1, [r7, #0]
    ldrh    r1, [r0, #0x0E]              /* ODR bits 31:16: 0 */
    str     r1, [r7, #4]
    movs    r1, #0x5A
    strb    r1, [r0, #0x0F]              /* the top lane: 0x5A5A5A5A written all the same */
    .global done
done:
    b       .
    .pool
