// Semihosting: the calls a firmware makes of a debugger with BKPT 0xAB (Options::semihosting),
// as the ARM semihosting interface defines them for ARMv7-M: the operation in r0, the address of
// its parameter block (or, for a few calls, the parameter itself) in r1, the result in r0. The
// instruction charges its own cycles; the host's work takes no simulated time.
//
// Offered:
//   0x01 SYS_OPEN       ":tt" only: modes 0-3 the host's stdin, 4-7 stdout, 8-11 stderr; each
//                       open gives a new handle from 1 up. Any other name: -1, errno ENOENT, and
//                       one note on stderr (there is no host file system behind the calls).
//   0x02 SYS_CLOSE      0, or -1 with errno EBADF for a handle not open.
//   0x03 SYS_WRITEC     the byte at r1 to stdout.
//   0x04 SYS_WRITE0     the NUL-terminated string at r1 to stdout.
//   0x05 SYS_WRITE      {handle, buffer, length} to stdout or stderr: the bytes not written.
//   0x06 SYS_READ       {handle, buffer, length} from stdin (one read(2): what a line or a pipe
//                       holds, up to length): the bytes not read; length at end of file.
//   0x07 SYS_READC      one byte from stdin; -1 at end of file.
//   0x09 SYS_ISTTY      {handle}: 1 for an open handle, else -1 with errno EBADF.
//   0x10 SYS_CLOCK      centiseconds of simulated time since reset.
//   0x11 SYS_TIME       seconds since the epoch: the host's clock when the simulator was made,
//                       plus the whole seconds of simulated time since.
//   0x13 SYS_ERRNO      the errno of the last call that failed (POSIX numbers).
//   0x16 SYS_HEAPINFO   r1 points to the address of a block of four words: heap base, heap
//                       limit, stack base (its top), stack limit, from the image's RAM layout.
//   0x18 SYS_EXIT       r1 the reason: ADP_Stopped_ApplicationExit (0x20026) exit 0, any
//                       other exit 1.
//   0x20 SYS_EXIT_EXTENDED  r1 points to {reason, subcode}: ApplicationExit with subcode N
//                       exits N (0..255; another N exits 1), any other reason exits 1.
//   0x30 SYS_ELAPSED    r1 points to two words: the core's cycles since reset, 64 bits.
//   0x31 SYS_TICKFREQ   the core clock (HCLK) now, in Hz: the rate the cycles count at.
// Any other operation ends the run (EndReason::Error, exit 5) naming it, as does a parameter
// block or buffer outside flash and RAM.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "simulator.h"

namespace sim {

class Semihost {
public:
    Semihost() : start_time_(std::time(nullptr)) {}

    // The call the BKPT 0xAB before cpu.pc() makes: r0 set, memory written, or the run ended.
    void call(Simulator::Impl& I);

    static constexpr unsigned kHandles = 16;

private:
    std::size_t put(std::FILE* f, const std::uint8_t* p, std::size_t n);
    void end_line();

    enum class Stream : std::uint8_t { None, In, Out, Err };
    std::array<Stream, kHandles + 1> handles_{};  // by handle; 0 never given
    std::uint32_t errno_ = 0;
    bool noted_open_ = false;       // the note about a file name went to stderr
    std::uint8_t last_out_ = '\n';  // the last byte written to stdout
    std::time_t start_time_;
};

}  // namespace sim
