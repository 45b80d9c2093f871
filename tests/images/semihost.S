/* Semihosting calls (BKPT 0xAB, operation in r0, parameter in r1, result in r0). main prints a
 * line with SYS_WRITE0 and one with SYS_WRITE to the handle SYS_OPEN(":tt", 4) gave, keeps what
 * the other calls return in named words (the tests read them with --watch), then exits with
 * SYS_EXIT_EXTENDED ApplicationExit, subcode 3. The variants end otherwise:
 *   EXIT_PLAIN   SYS_EXIT ADP_Stopped_ApplicationExit (exit 0)
 *   EXIT_ERROR   SYS_EXIT ADP_Stopped_RunTimeErrorUnknown (exit 1)
 *   UNKNOWN      operation 0x15, which the simulator does not offer
 *   ECHO         instead of all that: SYS_READ of at most 3 bytes from SYS_OPEN(":tt", 0), then
 *                SYS_READC of one more; the bytes back with SYS_WRITE and SYS_WRITEC, and exit
 *                with the count SYS_READ read as the subcode.
 * The image keeps the products' 0xA8 bytes of data. */
#include "image.inc"

    .macro SEMI op
    movs    r0, #\op
    bkpt    0xAB
    .endm

    .section .data.semihost, "aw"
    .balign 4
    .macro WORD name, size=4
    .global \name
    .type   \name, %object
    .size   \name, \size
\name:
    .space  \size
    .endm
    WORD    out_handle                   /* SYS_OPEN(":tt", 4) */
    WORD    write_left                   /* SYS_WRITE: bytes not written */
    WORD    clock_cs                     /* SYS_CLOCK */
    WORD    file_open                    /* SYS_OPEN("data.txt", 0) */
    WORD    open_errno                   /* SYS_ERRNO after it */
    WORD    heap_base                    /* SYS_HEAPINFO's block */
    WORD    heap_limit
    WORD    stack_base
    WORD    stack_limit
    WORD    elapsed, 8                   /* SYS_ELAPSED, right after SYS_CLOCK */
    WORD    tick_freq                    /* SYS_TICKFREQ */
    WORD    is_tty                       /* SYS_ISTTY(out_handle) */
    WORD    closed                       /* SYS_CLOSE(out_handle) */
    WORD    closed_again                 /* SYS_CLOSE(out_handle) once more */
    WORD    echo_buf, 4
rw_block:
    .word   0, 0, 0                      /* {handle, buffer, length} */
exit_block:
    .word   0x20026, 3                   /* ApplicationExit, subcode 3 */
    .space  0xA8 - 0x54
    .text

    FUNC main
main:
#ifdef ECHO
    ldr     r1, =open_in
    SEMI    0x01                         /* SYS_OPEN(":tt", 0) */
    ldr     r1, =rw_block
    str     r0, [r1]
    ldr     r2, =echo_buf
    str     r2, [r1, #4]
    movs    r3, #3
    str     r3, [r1, #8]
    SEMI    0x06                         /* SYS_READ: r0 = bytes not read */
    movs    r4, #3
    subs    r4, r4, r0                   /* r4 = bytes read */
    SEMI    0x07                         /* SYS_READC */
    ldr     r2, =echo_buf
    strb    r0, [r2, #3]
    ldr     r1, =open_out
    SEMI    0x01                         /* SYS_OPEN(":tt", 4) */
    ldr     r1, =rw_block
    str     r0, [r1]
    str     r4, [r1, #8]
    SEMI    0x05                         /* SYS_WRITE of the bytes read */
    ldr     r1, =echo_buf + 3
    SEMI    0x03                         /* SYS_WRITEC of the byte SYS_READC gave */
    ldr     r1, =exit_block
    str     r4, [r1, #4]
    SEMI    0x20
    b       .
#else
    ldr     r7, =out_handle
    ldr     r1, =line_one
    SEMI    0x04                         /* SYS_WRITE0 */
    ldr     r1, =open_out
    SEMI    0x01                         /* SYS_OPEN(":tt", 4) */
    str     r0, [r7, #0]
    ldr     r1, =rw_block
    str     r0, [r1]
    ldr     r2, =line_two
    str     r2, [r1, #4]
    movs    r3, #(line_two_end - line_two)
    str     r3, [r1, #8]
    SEMI    0x05                         /* SYS_WRITE */
    str     r0, [r7, #4]
    ldr     r5, =40000                   /* about 15 ms at 8 MHz */
1:  subs    r5, #1
    bne     1b
    SEMI    0x10                         /* SYS_CLOCK */
    str     r0, [r7, #8]
    ldr     r1, =elapsed
    SEMI    0x30                         /* SYS_ELAPSED */
    .global tickfreq_call
tickfreq_call:
    SEMI    0x31                         /* SYS_TICKFREQ */
    str     r0, [r7, #44]
    ldr     r1, =open_file
    SEMI    0x01                         /* SYS_OPEN("data.txt", 0): refused */
    str     r0, [r7, #12]
    ldr     r1, =open_file
    SEMI    0x01                         /* and again: noted once */
    SEMI    0x13                         /* SYS_ERRNO */
    str     r0, [r7, #16]
    ldr     r1, =heap_block
    SEMI    0x16                         /* SYS_HEAPINFO */
    mov     r1, r7
    SEMI    0x09                         /* SYS_ISTTY(out_handle) */
    str     r0, [r7, #48]
    mov     r1, r7
    SEMI    0x02                         /* SYS_CLOSE(out_handle) */
    str     r0, [r7, #52]
    mov     r1, r7
    SEMI    0x02                         /* again: not open any more */
    str     r0, [r7, #56]
#if defined(EXIT_PLAIN)
    ldr     r1, =0x20026                 /* ADP_Stopped_ApplicationExit */
    SEMI    0x18
#elif defined(EXIT_ERROR)
    ldr     r1, =0x20023                 /* ADP_Stopped_RunTimeErrorUnknown */
    SEMI    0x18
#elif defined(UNKNOWN)
    SEMI    0x15
#else
    ldr     r1, =exit_block
    SEMI    0x20                         /* SYS_EXIT_EXTENDED */
#endif
    b       .
#endif
    .pool

    .section .rodata
    .balign 4
open_out:
    .word   tt, 4, 3
open_in:
    .word   tt, 0, 3
open_file:
    .word   data_txt, 0, 8
heap_block:
    .word   heap_base
tt:
    .ascii  ":tt"
data_txt:
    .ascii  "data.txt"
line_one:
    .asciz  "first line, by SYS_WRITE0\n"
line_two:
    .ascii  "second line, by SYS_WRITE\n"
line_two_end:
