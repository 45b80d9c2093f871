// The command's serial lines: --uart (what a USART's transmitter sends, to stdout or a file) and
// --uart-in (bytes for its receiver, from a file or the command line).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator.h"

namespace safe_output {
class OutputFile;
}

namespace sim::uart {

// A --uart or --uart-in argument that cannot be used: what() is one line for stderr.
struct SpecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most --uart-in may feed one USART: the model queues each byte until its frame.
inline constexpr std::size_t kMaxInput = 1 << 20;

// "USART1": the transmitter's frames to stdout; "USART1=file:PATH": to the file PATH;
// "USART1=stdio": to stdout, and stdin to the receiver as its bytes arrive; "USART1=pty": both
// ways through a pseudo-terminal.
struct OutSpec {
    enum class Kind : std::uint8_t { Stdout, File, Stdio, Pty };
    unsigned n;        // 1..3
    std::string file;  // Kind::File
    Kind kind = Kind::Stdout;
};
OutSpec parse_out(std::string_view text);

// "USART1=file:PATH" or "USART1=text:BYTES", each optionally followed by ",gap=DURATION": bytes
// for the receiver, back to back at its baud rate, or with gap each starting at least DURATION
// after the one before began (as typed). BYTES takes the escapes \n \r \t \0 \\ \" and
// \xHH (two hex digits); any other backslash is refused; a text that ends in ",gap=..." itself
// writes its comma as \x2c. A file is read whole when parse_in is called: a regular file of at
// most kMaxInput bytes, its size checked before it is read, from the descriptor that was
// checked (stdin and pipes are live lines: --uart USART1=stdio).
struct InSpec {
    unsigned n;
    std::string file;  // empty: from text
    std::vector<std::uint8_t> bytes;
    double gap_ns = 0;  // 0: back to back
};
InSpec parse_in(std::string_view text);
std::vector<std::uint8_t> unescape(std::string_view text);

class LivePort;

// Where the transmitters' frames go while the simulator runs, and where the live receivers'
// bytes come from. Each byte written to stdout is flushed at once (the output appears as it is
// sent; a stdout that cannot take it, a pipe its reader closed, throws safe_output::FileError
// out of the run); a file is written under a temporary name, left for the caller to commit with
// the run's other outputs (files()). Only frames that reached the TX pin (an alternate-function
// output) are written: those sent while it was not are counted and named by finish().
//
// Time: while a live input is attached (stdin before its end, or a pty), the simulated time does
// not run ahead of the host's clock: where the run would skip idle time, or every millisecond of
// simulated time while the core runs, it waits for the host's clock (poll on the descriptors)
// and a byte that arrives at host time t is given to the receiver at simulated time t. A run
// slower than real time goes as fast as it can, and a byte comes at the time it has reached.
class Terminal : public HostLink {
public:
    // Opens the files (safe_output::FileError when one cannot be written) and the
    // pseudo-terminals. Throws SpecError if a USART is given twice, or stdio twice.
    explicit Terminal(const std::vector<OutSpec>& outs);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // stdin is read (a stdio line).
    bool reads_stdin() const;
    // Listens to the chip's USARTs (the listener stays across a reset of the simulator), gives
    // the receivers the bytes of `ins`, prints each pty's path on stderr ("USART1 on
    // /dev/pts/3"), and links the run to the host's clock when a line is live or an input paced.
    void attach(Simulator& s, const std::vector<InSpec>& ins = {});
    // Puts the terminal on stdin back as it was; writes what is left to the files (not
    // committed: see files()); after bytes on stdout, ends their last line and prints a line that
    // separates them from what follows (safe_output::FileError when stdout cannot take it).
    // Returns the lines for stderr: frames that never reached the pin, bytes a pty never took.
    std::vector<std::string> finish();
    // The files, to be committed with the run's other outputs (safe_output::commit_all).
    std::vector<safe_output::OutputFile*> files() const;

    double serve(std::uint64_t cycle, double now_ns, double until_ns) override;
    double due_ns() const override { return due_; }

private:
    struct Line;
    struct Paced;
    bool live() const;
    double wait_live(std::uint64_t cycle, double now_ns, double until_ns);
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<std::unique_ptr<Paced>> paced_;
    Simulator* sim_ = nullptr;
    bool on_stdout_ = false;  // a byte went to stdout
    char last_ = '\n';        // the last byte written to stdout
    bool clock_set_ = false;
    double offset_ = 0;  // host ns minus simulated ns
    double due_ = 0;
};

}  // namespace sim::uart
