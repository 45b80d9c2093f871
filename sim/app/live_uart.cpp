// Live serial lines: stdin (a terminal in raw mode, or a pipe) and pseudo-terminals (see
// live_uart.h).
#include "live_uart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "uart_spec.h"

namespace sim::uart {

namespace {

// The terminal on stdin as it was before raw mode: put back by restore(), and by an atexit
// handler on a path that leaves without it.
struct SavedTerminal {
    bool saved = false;
    termios mode{};
};
SavedTerminal g_stdin;

void restore_stdin() {
    if (g_stdin.saved) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_stdin.mode);
        g_stdin.saved = false;
    }
}

extern "C" void restore_stdin_at_exit() {
    restore_stdin();
}

// Raw input for a terminal on stdin: each byte as it is typed, not echoed, CR not turned into
// LF, no flow control (^S ^Q reach the firmware). ISIG stays, so Ctrl-C still ends the run
// (SIGINT: the run ends interrupted and writes its outputs); the quit and suspend characters
// are turned off, so that ^\ and ^Z reach the firmware rather than stop the command with the
// terminal left raw. The output side stays as the terminal had it.
void raw_stdin() {
    if (::isatty(STDIN_FILENO) == 0) {
        return;
    }
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) {
        return;
    }
    g_stdin.mode = t;
    g_stdin.saved = true;
    static bool at_exit = false;
    if (!at_exit) {
        std::atexit(restore_stdin_at_exit);
        at_exit = true;
    }
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

constexpr std::size_t kMaxPending = 1 << 16;  // bytes kept for a pty nobody reads

}  // namespace

double host_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

LivePort::LivePort(Kind kind) : kind_(kind) {
    if (kind == Kind::Stdio) {
        in_ = STDIN_FILENO;
        raw_stdin();
        return;
    }
    in_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (in_ < 0 || ::grantpt(in_) != 0 || ::unlockpt(in_) != 0) {
        const int e = errno;
        if (in_ >= 0) ::close(in_);
        throw SpecError(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(e)));
    }
    const char* name = ::ptsname(in_);
    path_ = name != nullptr ? name : "";
    // Our own descriptor of the slave side keeps the pty there between clients (the master
    // reads no hang-up when the last client closes) and holds its raw mode: no echo of the
    // firmware's bytes back to it, no line editing, no CR or LF translation, no signals from
    // ^C. A client such as picocom sets its own modes anyway.
    slave_ = path_.empty() ? -1 : ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) {
        const int e = errno;
        if (slave_ >= 0) ::close(slave_);
        ::close(in_);
        throw SpecError(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(e)));
    }
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    ::fcntl(in_, F_SETFD, FD_CLOEXEC);
}

LivePort::~LivePort() {
    restore();
    if (kind_ == Kind::Pty) {
        flush();
        ::close(in_);
        ::close(slave_);
    }
}

void LivePort::restore() {
    if (kind_ == Kind::Stdio) {
        restore_stdin();
    }
}

std::vector<std::uint8_t> LivePort::read_some(std::size_t max) {
    std::vector<std::uint8_t> out(max);
    const ssize_t n = ::read(in_, out.data(), max);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return {};
    }
    if (n <= 0) {
        ended_ = true;  // end of input, or an error (EIO): nothing more comes from it
        return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void LivePort::write(std::uint8_t byte) {
    if (out_.size() >= kMaxPending) {
        ++dropped_;
        return;
    }
    out_.push_back(static_cast<char>(byte));
    flush();
}

void LivePort::flush() {
    while (!out_.empty()) {
        const ssize_t n = ::write(in_, out_.data(), out_.size());
        if (n <= 0) {
            return;  // the pty is full (EAGAIN): kept for later
        }
        out_.erase(0, static_cast<std::size_t>(n));
    }
}

}  // namespace sim::uart
