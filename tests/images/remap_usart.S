/* "U" (0x55) through USART1 with AFIO_MAPR.USART1_REMAP set: TX on PB6 (alternate-function
 * push-pull) in place of PA9. At the reset clock (HSI 8 MHz), BRR = 833: one bit 833 cycles.
 * PA9 is set alternate-function push-pull too: without the remap the frame would go out there.
 * main waits for TC, keeps SR in results word 0 and idles (`idle`). */
#include "image.inc"
    RESULTS

    .equ    RCC_APB2ENR, 0x40021018
    .equ    AFIO_MAPR,   0x40010004
    .equ    GPIOA,       0x40010800
    .equ    GPIOB,       0x40010C00
    .equ    USART1,      0x40013800

    FUNC main
main:
    ldr     r0, =RCC_APB2ENR
    ldr     r1, =((1 << 14) | (1 << 3) | (1 << 2) | 1)  /* USART1EN, IOPBEN, IOPAEN, AFIOEN */
    str     r1, [r0]
    ldr     r2, =AFIO_MAPR
    movs    r1, #(1 << 2)                /* USART1_REMAP: TX PB6, RX PB7 */
    str     r1, [r2]
    ldr     r0, =GPIOB
    ldr     r1, =0x4B444444              /* PB6: CNF 10, MODE 11; PB7 floating input */
    str     r1, [r0, #0x00]
    ldr     r0, =GPIOA
    ldr     r1, =0x444444B4              /* PA9: CNF 10, MODE 11 */
    str     r1, [r0, #0x04]
    ldr     r0, =USART1
    ldr     r1, =833
    strh    r1, [r0, #0x08]              /* BRR */
    ldr     r1, =0x2008                  /* UE, TE */
    strh    r1, [r0, #0x0C]              /* CR1 */
wait_txe:
    ldrh    r3, [r0, #0x00]              /* SR */
    tst     r3, #0x80                    /* TXE */
    beq     wait_txe
    movs    r1, #0x55
    strh    r1, [r0, #0x04]              /* DR */
sent:
    ldrh    r3, [r0, #0x00]
    tst     r3, #0x40                    /* TC */
    beq     sent
    ldr     r7, =results
    str     r3, [r7]                     /* results word 0: the last SR */
    .global idle
idle:
    b       .
    .pool
