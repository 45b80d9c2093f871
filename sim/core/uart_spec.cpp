// The command's serial lines: parsing of --uart and --uart-in, and the terminal that writes what
// the transmitters send.
#include "uart_spec.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "memory_map.h"
#include "safe_input.h"
#include "safe_output.h"
#include "usart.h"

namespace sim::uart {

namespace {

constexpr std::array<std::uint32_t, 3> kBase = {chip::map::kUsart1, chip::map::kUsart2,
                                                chip::map::kUsart3};
constexpr std::array<const char*, 3> kTxPin = {"PA9", "PA2", "PB10"};  // without remap
constexpr std::uint32_t kCr1 = 0x0C;
constexpr std::uint32_t kCr1M = 1U << 12;    // 9 data bits
constexpr std::uint32_t kCr1Pce = 1U << 10;  // the last data bit is the parity bit

unsigned usart(std::string_view name, std::string_view option, std::string_view text) {
    std::string up;
    for (const char c : name) {
        up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (up.size() == 6 && up.starts_with("USART") && up[5] >= '1' && up[5] <= '3') {
        return static_cast<unsigned>(up[5] - '0');
    }
    throw SpecError(
        fmt::format("{} {}: {} is not a USART (USART1, USART2 or USART3)", option, text, name));
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

OutSpec parse_out(std::string_view text) {
    const std::size_t eq = text.find('=');
    OutSpec o{usart(text.substr(0, eq), "--uart", text), {}};
    if (eq == std::string_view::npos) {
        return o;
    }
    const std::string_view where = text.substr(eq + 1);
    if (!where.starts_with("file:") || where.size() == 5) {
        throw SpecError(fmt::format("--uart {}: give USARTn (stdout) or USARTn=file:PATH", text));
    }
    o.file = std::string(where.substr(5));
    return o;
}

std::vector<std::uint8_t> unescape(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        if (++i == text.size()) {
            throw SpecError("a backslash ends the text");
        }
        switch (text[i]) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '0':
                out.push_back(0);
                break;
            case '\\':
            case '"':
                out.push_back(static_cast<std::uint8_t>(text[i]));
                break;
            case 'x': {
                const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    throw SpecError("\\x takes two hex digits");
                }
                out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                throw SpecError(
                    fmt::format("unknown escape \\{} (\\n \\r \\t \\0 \\\\ \\\" \\xHH)", text[i]));
        }
    }
    return out;
}

InSpec parse_in(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        throw SpecError(
            fmt::format("--uart-in {}: give USARTn=file:PATH or USARTn=text:BYTES", text));
    }
    InSpec in{usart(text.substr(0, eq), "--uart-in", text), {}, {}};
    const std::string_view what = text.substr(eq + 1);
    if (what.starts_with("text:")) {
        try {
            in.bytes = unescape(what.substr(5));
        } catch (const SpecError& e) {
            throw SpecError(fmt::format("--uart-in {}: {}", text, e.what()));
        }
    } else if (what.starts_with("file:") && what.size() > 5) {
        in.file = std::string(what.substr(5));
        // Opened once, checked on its descriptor (a regular file), its size checked before
        // anything is read, and read from that descriptor: never more than kMaxInput + 1 bytes.
        try {
            safe_input::InputFile f(in.file);
            if (f.size() > kMaxInput) {
                throw SpecError(fmt::format("--uart-in {}: {} is {} bytes, more than {} (1 MiB)",
                                            text, safe_input::printable(in.file), f.size(),
                                            kMaxInput));
            }
            const std::string bytes = f.read(kMaxInput);
            in.bytes.assign(bytes.begin(), bytes.end());
        } catch (const safe_input::InputError& e) {
            throw SpecError(fmt::format("--uart-in {}: {}", text, e.what()));
        }
    } else {
        throw SpecError(
            fmt::format("--uart-in {}: give USARTn=file:PATH or USARTn=text:BYTES", text));
    }
    return in;
}

// ---- The terminal ------------------------------------------------------------------------------

struct Terminal::Line {
    unsigned n = 0;
    std::unique_ptr<safe_output::OutputFile> file;  // none: stdout
    std::string pending;                            // bytes not yet written to the file
    std::uint64_t off_pin = 0;                      // frames sent while TX was no AF output
};

Terminal::Terminal(const std::vector<OutSpec>& outs) {
    for (const auto& o : outs) {
        for (const auto& l : lines_) {
            if (l->n == o.n) {
                throw SpecError(fmt::format("--uart USART{} given twice", o.n));
            }
        }
        auto line = std::make_unique<Line>();
        line->n = o.n;
        if (!o.file.empty()) {
            line->file = std::make_unique<safe_output::OutputFile>(o.file);
        }
        lines_.push_back(std::move(line));
    }
}

Terminal::~Terminal() = default;

void Terminal::attach(Simulator& s) {
    for (const auto& l : lines_) {
        Line* line = l.get();
        chip::Chip* c = &s.chip();
        c->device<chip::Usart>(line->n).set_listener([this, line, c](const chip::UartFrame& f) {
            if (!f.on_pin) {
                ++line->off_pin;
                return;
            }
            // The character without its parity bit; of 9 data bits, the low 8.
            const std::uint32_t cr1 = c->peek(kBase[line->n - 1] + kCr1);
            const unsigned bits = ((cr1 & kCr1M) ? 9U : 8U) - ((cr1 & kCr1Pce) ? 1U : 0U);
            const auto byte = static_cast<char>(f.data & ((1U << bits) - 1) & 0xFF);
            if (line->file) {
                line->pending.push_back(byte);
                if (line->pending.size() >= 4096) {
                    line->file->write(line->pending);
                    line->pending.clear();
                }
                return;
            }
            if (std::fputc(byte, stdout) == EOF || std::fflush(stdout) != 0) {
                throw safe_output::FileError(
                    fmt::format("stdout: cannot write USART{}: {}", line->n, std::strerror(errno)));
            }
            on_stdout_ = true;
            last_ = byte;
        });
    }
}

std::vector<std::string> Terminal::finish() {
    std::vector<std::string> notes;
    std::string names;
    for (const auto& l : lines_) {
        if (l->file) {
            l->file->write(l->pending);
            l->pending.clear();
        } else {
            names += fmt::format("{}USART{}", names.empty() ? "" : ", ", l->n);
        }
        if (l->off_pin != 0) {
            notes.push_back(fmt::format(
                "USART{}: {} frame{} sent while {} was no alternate-function output, left out of "
                "its output",
                l->n, l->off_pin, l->off_pin == 1 ? "" : "s", kTxPin[l->n - 1]));
        }
    }
    if (on_stdout_) {
        const std::string end =
            fmt::format("{}---- end of {} ----\n", last_ == '\n' ? "" : "\n", names);
        if (std::fputs(end.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
            throw safe_output::FileError(
                fmt::format("stdout: cannot write: {}", std::strerror(errno)));
        }
    }
    return notes;
}

std::vector<safe_output::OutputFile*> Terminal::files() const {
    std::vector<safe_output::OutputFile*> out;
    for (const auto& l : lines_) {
        if (l->file) {
            out.push_back(l->file.get());
        }
    }
    return out;
}

}  // namespace sim::uart
