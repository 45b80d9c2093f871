// Inputs opened once and read from the descriptor that was checked; bytes made printable.
#include "safe_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace safe_input {

namespace {

std::string error_text(int err) {
    return std::strerror(err);
}

// Reads up to `n` bytes into `at`, retrying after a signal; stops at the end of the file.
// Returns the bytes read, or -1 with errno set.
long read_up_to(int fd, char* at, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, at + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// The length of the UTF-8 sequence at s[i] if it is valid and prints as text (no C1 control, no
// bidirectional override or isolate); 0 otherwise.
std::size_t utf8_text(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned c0 = b(0);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const bool c1 = cp >= 0x80 && cp <= 0x9F;
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (overlong || surrogate || cp > 0x10FFFF || c1 || bidi) {
        return 0;
    }
    return len;
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
    if (path.empty()) {
        throw InputError("an empty file name");
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        throw InputError(fmt::format("{}: {}", printable(path), error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        ::close(fd_);
        throw InputError(fmt::format("{}: {}", printable(path), error_text(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw InputError(S_ISDIR(st.st_mode)
                             ? fmt::format("{}: is a folder, not a file", printable(path))
                             : fmt::format("{}: not a regular file (a device, FIFO or socket)",
                                           printable(path)));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputFile::read(std::size_t max) {
    const std::string name = printable(path_);
    if (fd_ < 0) {
        throw InputError(fmt::format("{}: read twice", name));
    }
    if (size_ > max) {
        throw InputError(fmt::format("{}: {} bytes, more than {} bytes", name, size_, max));
    }
    std::string bytes(static_cast<std::size_t>(size_), '\0');
    const long got = read_up_to(fd_, bytes.data(), bytes.size());
    char probe = 0;
    const long more = got < 0 ? 0 : read_up_to(fd_, &probe, 1);
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (got < 0 || more < 0) {
        throw InputError(fmt::format("cannot read {}: {}", name, error_text(err)));
    }
    if (static_cast<std::uint64_t>(got) < size_) {
        throw InputError(fmt::format("{}: {} of its {} bytes read: it shrank while it was read",
                                     name, got, size_));
    }
    if (more != 0) {
        throw InputError(fmt::format(
            "{}: holds more than the {} bytes its size gives (it grew while it was read, or it "
            "is no plain file, e.g. in /proc)",
            name, size_));
    }
    return bytes;
}

std::string printable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (const std::size_t len = c >= 0x80 ? utf8_text(bytes, i) : 0; len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        out += fmt::format("\\x{:02x}", c);
        ++i;
    }
    return out;
}

std::string cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) {
        return printable(text);
    }
    return fmt::format("{}... ({} bytes)", printable(text.substr(0, max)), text.size());
}

std::string quoted(std::string_view line, std::size_t max) {
    if (line.size() <= max) {
        return fmt::format("'{}'", printable(line));
    }
    return fmt::format("'{}...' ({} bytes)", printable(line.substr(0, max)), line.size());
}

}  // namespace safe_input
