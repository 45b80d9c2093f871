// The semihosting calls (semihosting.h): parameters read from flash and RAM as the core sees
// them, results written to RAM, the console on the host's stdin, stdout and stderr.
#include "semihosting.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sim_impl.h"

namespace sim {

namespace {

constexpr std::uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit

// POSIX errno numbers, as the firmware's C library numbers them too.
constexpr std::uint32_t kEnoent = 2;
constexpr std::uint32_t kEbadf = 9;
constexpr std::uint32_t kEinval = 22;
constexpr std::uint32_t kEmfile = 24;

constexpr std::uint32_t kFailed = 0xFFFFFFFF;  // -1

struct Named {
    std::uint32_t number;
    std::string_view name;
};

constexpr Named kOperations[] = {
    {0x01, "SYS_OPEN"},          {0x02, "SYS_CLOSE"},    {0x03, "SYS_WRITEC"},
    {0x04, "SYS_WRITE0"},        {0x05, "SYS_WRITE"},    {0x06, "SYS_READ"},
    {0x07, "SYS_READC"},         {0x08, "SYS_ISERROR"},  {0x09, "SYS_ISTTY"},
    {0x0A, "SYS_SEEK"},          {0x0C, "SYS_FLEN"},     {0x0D, "SYS_TMPNAM"},
    {0x0E, "SYS_REMOVE"},        {0x0F, "SYS_RENAME"},   {0x10, "SYS_CLOCK"},
    {0x11, "SYS_TIME"},          {0x12, "SYS_SYSTEM"},   {0x13, "SYS_ERRNO"},
    {0x15, "SYS_GET_CMDLINE"},   {0x16, "SYS_HEAPINFO"}, {0x18, "SYS_EXIT"},
    {0x20, "SYS_EXIT_EXTENDED"}, {0x30, "SYS_ELAPSED"},  {0x31, "SYS_TICKFREQ"},
};

// The reasons a stop reports (ADP_Stopped_...).
constexpr Named kReasons[] = {
    {0x20000, "BranchThroughZero"},
    {0x20001, "UndefinedInstr"},
    {0x20002, "SoftwareInterrupt"},
    {0x20003, "PrefetchAbort"},
    {0x20004, "DataAbort"},
    {0x20005, "AddressException"},
    {0x20006, "IRQ"},
    {0x20007, "FIQ"},
    {0x20020, "BreakPoint"},
    {0x20021, "WatchPoint"},
    {0x20022, "StepComplete"},
    {0x20023, "RunTimeErrorUnknown"},
    {0x20024, "InternalError"},
    {0x20025, "UserInterruption"},
    {0x20026, "ApplicationExit"},
    {0x20027, "StackOverflow"},
    {0x20028, "DivisionByZero"},
    {0x20029, "OSSpecific"},
};

std::string_view name_in(const Named* first, const Named* last, std::uint32_t n) {
    const Named* it = std::find_if(first, last, [n](const Named& x) { return x.number == n; });
    return it == last ? std::string_view() : it->name;
}

std::string operation_name(std::uint32_t op) {
    const auto n = name_in(std::begin(kOperations), std::end(kOperations), op);
    return n.empty() ? std::string("an unknown operation") : std::string(n);
}

std::string reason_name(std::uint32_t r) {
    const auto n = name_in(std::begin(kReasons), std::end(kReasons), r);
    return n.empty() ? fmt::format("reason 0x{:X}", r)
                     : fmt::format("ADP_Stopped_{} (0x{:X})", n, r);
}

// A name from the firmware, printable: other bytes as \xHH, at most 64 of them shown.
std::string printable(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        const auto c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            s += fmt::format("\\x{:02X}", c);
        }
    }
    return bytes.size() > 64 ? s + "..." : s;
}

}  // namespace

// Writes all of [p, p + n) to f and flushes it: the bytes written.
std::size_t Semihost::put(std::FILE* f, const std::uint8_t* p, std::size_t n) {
    if (n == 0) {
        return 0;
    }
    const std::size_t done = std::fwrite(p, 1, n, f);
    if (std::fflush(f) != 0 || done != n) {
        errno_ = static_cast<std::uint32_t>(errno);
    }
    if (f == stdout && done != 0) {
        last_out_ = p[done - 1];
    }
    return done;
}

// The run ends here: what the firmware wrote to stdout gets its last line ended, so that the
// summary starts on a line of its own.
void Semihost::end_line() {
    if (last_out_ != '\n') {
        const std::uint8_t nl = '\n';
        put(stdout, &nl, 1);
    }
}

void Semihost::call(Simulator::Impl& I) {
    Cpu& cpu = I.cpu;
    const std::uint32_t at = cpu.pc() - 2;  // the BKPT, a 16-bit instruction
    const std::uint32_t op = cpu.reg(0);
    const std::uint32_t arg = cpu.reg(1);
    const std::string name = operation_name(op);
    const std::string place =
        I.where(at).starts_with("0x") ? I.where(at) : fmt::format("{} (0x{:08X})", I.where(at), at);
    bool ok = true;

    // The run ends: the firmware gave the simulator something it cannot serve.
    const auto fail = [&](const std::string& why) {
        end_line();
        I.finish(EndReason::Error, fmt::format("semihosting {} at {}: {}", name, place, why), at);
        ok = false;
    };
    const auto read_words = [&](std::uint32_t addr, std::uint32_t* w, unsigned n) {
        if (!cpu.peek(addr, w, std::size_t{4} * n)) {
            fail(fmt::format("its parameter block at 0x{:08X} ({} bytes) is not in flash or RAM",
                             addr, 4 * n));
        }
        return ok;
    };
    const auto read_bytes = [&](std::uint32_t addr, std::uint32_t n,
                                std::vector<std::uint8_t>& out) {
        out.resize(n);
        if (n != 0 && !cpu.peek(addr, out.data(), n)) {
            fail(fmt::format("its buffer at 0x{:08X} ({} bytes) is not in flash or RAM", addr, n));
        }
        return ok;
    };
    const auto write_ram = [&](std::uint32_t addr, const void* p, std::size_t n) {
        if (n != 0 && !cpu.poke(addr, p, n)) {
            fail(fmt::format("its result block at 0x{:08X} ({} bytes) is not in RAM", addr, n));
        }
        return ok;
    };
    const auto stream = [&](std::uint32_t h) {
        return h >= 1 && h <= kHandles ? handles_[h] : Stream::None;
    };
    const auto result = [&](std::uint32_t v) { cpu.set_reg(0, v); };
    const auto exit_with = [&](int code, const std::string& how) {
        end_line();
        I.finish(EndReason::SemihostExit,
                 fmt::format("semihosting exit {}: {} at {}, after {} cycles", code, how, place,
                             cpu.cycles()),
                 at);
        I.end.code = code;
    };

    std::uint32_t w[4] = {};
    std::vector<std::uint8_t> bytes;
    switch (op) {
        case 0x01: {  // SYS_OPEN {name, mode, length}
            if (!read_words(arg, w, 3)) return;
            if (w[2] > 4096) {
                fail(fmt::format("a name of {} bytes", w[2]));
                return;
            }
            if (!read_bytes(w[0], w[2], bytes)) return;
            if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
                ":tt") {
                if (!noted_open_) {
                    noted_open_ = true;
                    fmt::print(stderr,
                               "stm32sim: semihosting SYS_OPEN of \"{}\" at {}: no host files "
                               "are offered, only \":tt\"; the call returns -1 (ENOENT)\n",
                               printable(bytes), I.where(at));
                }
                errno_ = kEnoent;
                result(kFailed);
                return;
            }
            if (w[1] > 11) {
                errno_ = kEinval;
                result(kFailed);
                return;
            }
            std::uint32_t h = 1;
            while (h <= kHandles && handles_[h] != Stream::None) ++h;
            if (h > kHandles) {
                errno_ = kEmfile;
                result(kFailed);
                return;
            }
            handles_[h] = w[1] < 4 ? Stream::In : w[1] < 8 ? Stream::Out : Stream::Err;
            result(h);
            return;
        }
        case 0x02:  // SYS_CLOSE {handle}
            if (!read_words(arg, w, 1)) return;
            if (stream(w[0]) == Stream::None) {
                errno_ = kEbadf;
                result(kFailed);
                return;
            }
            handles_[w[0]] = Stream::None;
            result(0);
            return;
        case 0x03:  // SYS_WRITEC: the byte at r1
            if (!read_bytes(arg, 1, bytes)) return;
            put(stdout, bytes.data(), 1);
            return;
        case 0x04: {  // SYS_WRITE0: the string at r1
            for (std::uint32_t a = arg;; ++a) {
                std::uint8_t c = 0;
                if (!cpu.peek(a, &c, 1)) {
                    fail(
                        fmt::format("its string at 0x{:08X} runs out of flash or RAM at 0x{:08X} "
                                    "with no NUL",
                                    arg, a));
                    return;
                }
                if (c == 0) break;
                bytes.push_back(c);
            }
            put(stdout, bytes.data(), bytes.size());
            return;
        }
        case 0x05: {  // SYS_WRITE {handle, buffer, length}: the bytes not written
            if (!read_words(arg, w, 3)) return;
            const Stream s = stream(w[0]);
            if (s != Stream::Out && s != Stream::Err) {
                errno_ = kEbadf;
                result(w[2]);
                return;
            }
            if (!read_bytes(w[1], w[2], bytes)) return;
            const std::size_t done =
                put(s == Stream::Out ? stdout : stderr, bytes.data(), bytes.size());
            result(static_cast<std::uint32_t>(bytes.size() - done));
            return;
        }
        case 0x06: {  // SYS_READ {handle, buffer, length}: the bytes not read
            if (!read_words(arg, w, 3)) return;
            if (stream(w[0]) != Stream::In) {
                errno_ = kEbadf;
                result(w[2]);
                return;
            }
            if (w[1] - kRamBase >= kRamSize || w[2] > kRamSize - (w[1] - kRamBase)) {
                fail(fmt::format("its buffer at 0x{:08X} ({} bytes) is not in RAM", w[1], w[2]));
                return;
            }
            const std::uint32_t buf = w[1], len = w[2];
            bytes.resize(len);
            ssize_t n = 0;
            do {
                n = len == 0 ? 0 : ::read(STDIN_FILENO, bytes.data(), len);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                errno_ = static_cast<std::uint32_t>(errno);
                n = 0;
            }
            if (!write_ram(buf, bytes.data(), static_cast<std::size_t>(n))) return;
            result(len - static_cast<std::uint32_t>(n));
            return;
        }
        case 0x07: {  // SYS_READC: a byte from stdin, -1 at its end
            std::uint8_t c = 0;
            ssize_t n = 0;
            do {
                n = ::read(STDIN_FILENO, &c, 1);
            } while (n < 0 && errno == EINTR);
            if (n < 0) errno_ = static_cast<std::uint32_t>(errno);
            result(n == 1 ? c : kFailed);
            return;
        }
        case 0x09:  // SYS_ISTTY {handle}
            if (!read_words(arg, w, 1)) return;
            if (stream(w[0]) == Stream::None) {
                errno_ = kEbadf;
                result(kFailed);
                return;
            }
            result(1);
            return;
        case 0x10:  // SYS_CLOCK: centiseconds of simulated time
            result(static_cast<std::uint32_t>(I.time_ns(cpu.cycles()) / 1e7));
            return;
        case 0x11:  // SYS_TIME: seconds since the epoch
            result(static_cast<std::uint32_t>(
                start_time_ + static_cast<std::time_t>(I.time_ns(cpu.cycles()) / 1e9)));
            return;
        case 0x13:  // SYS_ERRNO
            result(errno_);
            return;
        case 0x16: {  // SYS_HEAPINFO: r1 points to the address of {heap base, limit, stack base,
                      // limit}
            std::uint32_t block = 0;
            if (!read_words(arg, &block, 1)) return;
            // The heap lies past what the image puts in RAM, below the stack if there is room
            // there, else above its top up to the end of RAM.
            const auto align8 = [](std::uint32_t a) { return (a + 7) & ~7U; };
            std::uint32_t heap = align8(I.img.ram_end());
            std::uint32_t heap_limit = I.stack_bottom;
            if (heap > I.stack_bottom) {
                heap = std::max(heap, align8(I.stack_top));
                heap_limit = kRamBase + kRamSize;
            }
            const std::uint32_t info[4] = {heap, std::max(heap, heap_limit), I.stack_top,
                                           I.stack_bottom};
            if (!write_ram(block, info, sizeof info)) return;
            result(0);
            return;
        }
        case 0x18:  // SYS_EXIT: r1 the reason itself on ARMv7-M
            if (arg == kApplicationExit) {
                exit_with(0, "SYS_EXIT ADP_Stopped_ApplicationExit");
            } else {
                exit_with(1, "SYS_EXIT " + reason_name(arg));
            }
            return;
        case 0x20: {  // SYS_EXIT_EXTENDED {reason, subcode}
            if (!read_words(arg, w, 2)) return;
            if (w[0] != kApplicationExit) {
                exit_with(1,
                          fmt::format("SYS_EXIT_EXTENDED {}, subcode {}", reason_name(w[0]), w[1]));
            } else if (w[1] > 255) {
                // A process exit code has 8 bits: N mod 256 could read as success.
                exit_with(1, fmt::format("SYS_EXIT_EXTENDED ApplicationExit with subcode {}, "
                                         "beyond 255",
                                         w[1]));
            } else {
                exit_with(static_cast<int>(w[1]), "SYS_EXIT_EXTENDED ApplicationExit");
            }
            return;
        }
        case 0x30: {  // SYS_ELAPSED: the cycles since reset, into two words at r1
            const std::uint64_t c = cpu.cycles();
            const std::uint32_t out[2] = {static_cast<std::uint32_t>(c),
                                          static_cast<std::uint32_t>(c >> 32)};
            if (!write_ram(arg, out, sizeof out)) return;
            result(0);
            return;
        }
        case 0x31:  // SYS_TICKFREQ: HCLK now
            result(I.chip.clocks().hclk);
            return;
        default:
            end_line();
            I.finish(
                EndReason::Error,
                fmt::format("semihosting call 0x{:02X} ({}) at {} is not offered", op, name, place),
                at);
            return;
    }
}

}  // namespace sim
