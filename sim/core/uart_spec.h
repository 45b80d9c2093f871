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

// "USART1" or "USART1=file:PATH": the transmitter's frames to stdout, or to the file PATH.
struct OutSpec {
    unsigned n;        // 1..3
    std::string file;  // empty: stdout
};
OutSpec parse_out(std::string_view text);

// "USART1=file:PATH" or "USART1=text:BYTES": bytes for the receiver. BYTES takes the escapes
// \n \r \t \0 \\ \" and \xHH (two hex digits); any other backslash is refused. A file is read
// whole when parse_in is called: a regular file of at most kMaxInput bytes, its size checked
// before it is read, from the descriptor that was checked.
struct InSpec {
    unsigned n;
    std::string file;  // empty: from text
    std::vector<std::uint8_t> bytes;
};
InSpec parse_in(std::string_view text);
std::vector<std::uint8_t> unescape(std::string_view text);

// Where the transmitters' frames go while the simulator runs. Each byte written to stdout is
// flushed at once (the output appears as it is sent; a stdout that cannot take it, a pipe its
// reader closed, throws safe_output::FileError out of the run); a file is written under a
// temporary name, left for the caller to commit with the run's other outputs (files()). Only
// frames that reached the TX pin (an alternate-function output) are written: those sent while
// it was not are counted and named by finish().
class Terminal {
public:
    // Opens the files (safe_output::FileError when one cannot be written). Throws SpecError if
    // a USART is given twice.
    explicit Terminal(const std::vector<OutSpec>& outs);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Listens to the chip's USARTs (the listener stays across a reset of the simulator).
    void attach(Simulator& s);
    // Writes what is left to the files (not committed: see files()); after bytes on stdout,
    // ends their last line and prints a line that separates them from what follows
    // (safe_output::FileError when stdout cannot take it). Returns the lines for stderr: frames
    // that never reached the pin.
    std::vector<std::string> finish();
    // The files, to be committed with the run's other outputs (safe_output::commit_all).
    std::vector<safe_output::OutputFile*> files() const;

private:
    struct Line;
    std::vector<std::unique_ptr<Line>> lines_;
    bool on_stdout_ = false;  // a byte went to stdout
    char last_ = '\n';        // the last byte written to stdout
};

}  // namespace sim::uart
