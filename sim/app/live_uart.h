// Live serial lines of the command: a USART's receiver fed from stdin as bytes arrive (a
// terminal in raw mode, or a pipe), or both directions through a pseudo-terminal; and the clock
// that keeps simulated time from running ahead of the host's while such a line is attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::uart {

// One live line: its descriptor for input (stdin, or a pty's master side), and for the pty the
// same descriptor for output. Throws SpecError when it cannot be opened.
class LivePort {
public:
    enum class Kind : std::uint8_t { Stdio, Pty };
    explicit LivePort(Kind kind);
    ~LivePort();
    LivePort(const LivePort&) = delete;
    LivePort& operator=(const LivePort&) = delete;

    Kind kind() const { return kind_; }
    // The pty's slave path ("/dev/pts/3"), for the client; empty for stdio.
    const std::string& path() const { return path_; }
    // The input descriptor while input may still come; -1 once it has ended.
    int in_fd() const { return ended_ ? -1 : in_; }
    // Reads what is there (at most max bytes; the descriptor was seen readable): end of input
    // and errors end the input.
    std::vector<std::uint8_t> read_some(std::size_t max);
    // The pty: a byte for the client, written at once or kept (up to a bound) until the pty
    // takes it; see flush().
    void write(std::uint8_t byte);
    // Writes what the pty did not take yet, as far as it takes it now.
    void flush();
    bool pending() const { return !out_.empty(); }
    std::uint64_t dropped() const { return dropped_; }  // bytes the pty never took
    // The terminal on stdin back as it was (a no-op for a pipe, or when already done).
    void restore();

private:
    Kind kind_;
    int in_ = -1;
    int slave_ = -1;  // held open: the pty stays in raw mode and readable between clients
    bool ended_ = false;
    std::string path_;
    std::string out_;
    std::uint64_t dropped_ = 0;
};

// The host's monotonic clock, in ns.
double host_ns();

}  // namespace sim::uart
