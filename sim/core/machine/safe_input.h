// The simulator's inputs read so that what is checked is what is read, and shown so that no byte
// of theirs reaches a terminal as a control.
//
//     safe_input::InputFile f(path);     // opened once, fstat on the descriptor: a regular file
//     if (f.size() > kCap) ...refuse...  // the size the descriptor gives, nothing read yet
//     std::string bytes = f.read(kCap);  // read from that descriptor, never more than kCap + 1
//
// A path replaced after the open (by another file, a link to /dev/zero) changes nothing: every
// check and the read are on the file first opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace safe_input {

// A file that cannot be read as an input: what() is one line naming it, fit for stderr.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class InputFile {
public:
    // Opens `path` for reading without blocking (a FIFO or a device opens at once) and checks the
    // descriptor: InputError for a missing or unreadable file, a folder, or anything that is not
    // a regular file (a device, a FIFO, a socket).
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const { return path_; }
    // The size fstat gave when the file was opened.
    std::uint64_t size() const { return size_; }

    // The whole file, read from the descriptor: its size() bytes, then a probe for one more.
    // InputError when size() is above `max`, when the file holds more than its size says (it grew
    // after the open, or a /proc file that claims 0 bytes), fewer (it shrank), or a read fails
    // (/proc/self/mem: EIO). Never reads more than max + 1 bytes. Reads once.
    std::string read(std::size_t max);

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// `bytes` fit for a message or a summary line: printable ASCII and valid UTF-8 as they are; a
// control byte (below 0x20, 0x7f), a byte that is not part of valid UTF-8, and a C1 control or a
// bidirectional override written in UTF-8, each byte as \xHH (ESC: \x1b). A backslash stays as it
// is, so that printable(printable(s)) == printable(s).
std::string printable(std::string_view bytes);

// A line from an input file quoted for a message: 'LINE' made printable; a line longer than
// `max` bytes is cut there and its length given: 'FIRST MAX BYTES...' (104857600 bytes).
std::string quoted(std::string_view line, std::size_t max = 200);

// The same without the quotes: for a field of a line (a time) that may be as long.
std::string cut(std::string_view text, std::size_t max = 200);

}  // namespace safe_input
