/* Echo of one received line on USART1 at 115200 baud (72 MHz, BRR = 625): each byte read from
 * DR once RXNE is set is written back once TXE is set. Results word 1 counts the bytes echoed,
 * word 2 the lines (ended by '\n'). After the first line, main waits for TC and idles in a
 * branch to itself (`idle`). */
#include "image.inc"
#include "periph.inc"
    RESULTS

    FUNC main
main:
    CLOCK_72MHZ
    USART1_SETUP 625, 0x200C             /* UE, TE, RE */
    ldr     r7, =results
next:
    ldrh    r3, [r0, #0x00]              /* SR */
    tst     r3, #0x20                    /* RXNE */
    beq     next
    ldrh    r1, [r0, #0x04]              /* DR: RXNE cleared */
wait_txe:
    ldrh    r3, [r0, #0x00]
    tst     r3, #0x80                    /* TXE */
    beq     wait_txe
    strh    r1, [r0, #0x04]
    ldr     r4, [r7, #4]
    adds    r4, #1
    str     r4, [r7, #4]
    cmp     r1, #'\n'
    bne     next
    ldr     r4, [r7, #8]
    adds    r4, #1
    str     r4, [r7, #8]
sent:
    ldrh    r3, [r0, #0x00]
    tst     r3, #0x40                    /* TC */
    beq     sent
    .global idle
idle:
    b       .
    .pool
