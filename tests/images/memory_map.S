/* The memory map beyond flash, RAM and the registers:
 *  - HSEON set through its bit-band alias word, as the vendor library does it, then HSERDY
 *    polled through its own alias word;
 *  - bit 3 of results word 2 set and read back through the SRAM alias;
 *  - flash read and code run at its boot alias at 0;
 *  - the flash size (F_SIZE) and the unique ID (U_ID) read;
 *  - four NVIC priorities written with one word, two read with one halfword.
 * results: +4 HSERDY read through its alias, +8 the SRAM bit's word, +12 the SRAM bit read back,
 * +16 the word at 4 (the reset vector) read at the alias, +20 what the function run at the
 * alias returned, +24 F_SIZE, +28..+36 U_ID, +40 NVIC_IPR30-31 as a halfword. */
#include "image.inc"
    RESULTS

    .equ    BB_PERIPH, 0x42000000
    .equ    BB_SRAM, 0x22000000
    .equ    CR_HSEON_BB, BB_PERIPH + (RCC_CR - 0x40000000) * 32 + 16 * 4
    .equ    CR_HSERDY_BB, BB_PERIPH + (RCC_CR - 0x40000000) * 32 + 17 * 4

    FUNC main
main:
    ldr     r7, =results
    ldr     r0, =CR_HSEON_BB
    movs    r1, #1
    .global hseon_bb
hseon_bb:
    str     r1, [r0]
    ldr     r0, =CR_HSERDY_BB
1:  ldr     r1, [r0]
    cmp     r1, #0
    beq     1b
    str     r1, [r7, #4]

    add     r0, r7, #8                   /* alias of bit 3: 0x22000000 + 32 * offset + 3 * 4 */
    sub     r0, r0, #0x20000000
    lsls    r0, r0, #5
    add     r0, r0, #BB_SRAM
    adds    r0, #12
    movs    r1, #1
    str     r1, [r0]
    ldr     r1, [r0]
    str     r1, [r7, #12]

    movs    r0, #4
    ldr     r1, [r0]                     /* the reset vector, at the alias */
    str     r1, [r7, #16]
    ldr     r0, =answer
    ldr     r1, =0x08000000
    subs    r0, r0, r1                   /* answer's address at the alias, Thumb bit kept */
    blx     r0
    str     r0, [r7, #20]

    ldr     r0, =0x1FFFF7E0
    ldrh    r1, [r0]
    str     r1, [r7, #24]
    ldr     r1, [r0, #8]
    str     r1, [r7, #28]
    ldr     r1, [r0, #12]
    str     r1, [r7, #32]
    ldr     r1, [r0, #16]
    str     r1, [r7, #36]

    ldr     r0, =(NVIC_IPR + 28)
    ldr     r1, =0x40302010
    str     r1, [r0]
    ldrh    r1, [r0, #2]
    str     r1, [r7, #40]
    .global done
done:
    b       .
    .pool

    FUNC answer
answer:
    movs    r0, #42
    bx      lr
