/* "hello\n" through USART1 at 115200 baud: 72 MHz, BRR = 625 (PCLK2 72 MHz / 625 = 115200),
 * one bit 625 cycles (uart_hello_8e2: 9604 baud at 8 MHz, 8E2). Each byte is written to DR
 * once TXE is set; results word 1 counts the bytes written. After the last, main waits for TC
 * and idles in a branch to itself (`idle`). */
#include "image.inc"
#include "periph.inc"
    RESULTS

    FUNC main
main:
#ifdef UART_8E2
    /* uart_hello_8e2: at the reset clock (HSI 8 MHz), BRR = 833 (9604 baud), 8 data bits with
     * even parity (M, PCE), 2 stop bits (CR2 STOP = 10) */
    USART1_SETUP 833, 0x3408             /* UE, M, PCE, TE */
    movs    r1, #0x2000
    strh    r1, [r0, #0x10]              /* CR2: STOP = 10 */
#else
    CLOCK_72MHZ
    USART1_SETUP 625, 0x2008             /* UE, TE */
#endif
    ldr     r2, =message
    ldr     r7, =results
    movs    r4, #0
next:
    ldrb    r1, [r2], #1
    cbz     r1, sent
wait_txe:
    ldrh    r3, [r0, #0x00]              /* SR */
    tst     r3, #0x80                    /* TXE */
    beq     wait_txe
    strh    r1, [r0, #0x04]              /* DR */
    adds    r4, #1
    str     r4, [r7, #4]
    b       next
sent:
    ldrh    r3, [r0, #0x00]
    tst     r3, #0x40                    /* TC */
    beq     sent
    .global idle
idle:
    b       .
    .pool
message:
    .asciz  "hello\n"
    .balign 2
