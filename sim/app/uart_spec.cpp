// The command's serial lines: parsing of --uart and --uart-in, and the terminal that writes what
// the transmitters send.
#include "uart_spec.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli_parse.h"
#include "live_uart.h"
#include "memory_map.h"
#include "safe_input.h"
#include "safe_output.h"
#include "usart.h"

namespace sim::uart {

namespace {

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
    if (where == "stdio") {
        o.kind = OutSpec::Kind::Stdio;
    } else if (where == "pty") {
        o.kind = OutSpec::Kind::Pty;
    } else if (where.starts_with("file:") && where.size() > 5) {
        o.kind = OutSpec::Kind::File;
        o.file = std::string(where.substr(5));
    } else {
        throw SpecError(fmt::format(
            "--uart {}: give USARTn (stdout) or USARTn=file:PATH, USARTn=stdio or USARTn=pty",
            text));
    }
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
    std::string_view what = text.substr(eq + 1);
    if (what == "stdio" || what == "pty") {
        throw SpecError(
            fmt::format("--uart-in {}: a live line goes both ways: give --uart {}", text, text));
    }
    // ",gap=DURATION" at the end: the bytes paced
    if (const std::size_t g = what.rfind(",gap="); g != std::string_view::npos) {
        const std::string gap(what.substr(g + 5));
        std::string why;
        const auto ns = app::parse_duration(gap, &why);
        if (!ns) {
            throw SpecError(fmt::format("--uart-in {}: gap={}: {}", text, gap, why));
        }
        in.gap_ns = *ns;
        what = what.substr(0, g);
    }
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
            const bool special =
                std::string_view(e.what()).find("not a regular file") != std::string_view::npos;
            throw SpecError(
                fmt::format("--uart-in {}: {}{}", text, e.what(),
                            special ? "; for stdin or a pipe give --uart USARTn=stdio" : ""));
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
    std::unique_ptr<safe_output::OutputFile> file;  // none: stdout or the pty
    std::unique_ptr<LivePort> port;                 // stdio or pty
    std::string pending;                            // bytes not yet written to the file
    std::uint64_t off_pin = 0;                      // frames sent while TX was no AF output
};

// An input paced by gap=: each byte given to the receiver once the one before has begun its
// frame, to begin gap after it.
struct Terminal::Paced {
    unsigned n = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t next = 0;  // the next byte to give
    double gap_ns = 0;
    double due = 0;
};

namespace {

constexpr double kLiveStep = 1e6;        // ns of simulated time the run goes between looks
constexpr double kBehind = 50e6;         // further behind the host than this: the host's
                                         // clock moves on without the run
constexpr int kMaxWaitMs = 50;           // a wait is cut into these, for the signals' sake
constexpr std::size_t kMaxQueued = 256;  // bytes waiting in the model before input is read

}  // namespace

Terminal::Terminal(const std::vector<OutSpec>& outs) {
    const Line* stdio = nullptr;
    for (const auto& o : outs) {
        for (const auto& l : lines_) {
            if (l->n == o.n) {
                throw SpecError(fmt::format("--uart USART{} given twice", o.n));
            }
        }
        if (o.kind == OutSpec::Kind::Stdio && stdio != nullptr) {
            throw SpecError(
                fmt::format("--uart USART{}=stdio: stdin already feeds USART{}", o.n, stdio->n));
        }
        auto line = std::make_unique<Line>();
        line->n = o.n;
        if (o.kind == OutSpec::Kind::File) {
            line->file = std::make_unique<safe_output::OutputFile>(o.file);
        } else if (o.kind == OutSpec::Kind::Pty) {
            try {
                line->port = std::make_unique<LivePort>(LivePort::Kind::Pty);
            } catch (const SpecError& e) {
                throw SpecError(fmt::format("--uart USART{}=pty: {}", o.n, e.what()));
            }
        } else if (o.kind == OutSpec::Kind::Stdio) {
            line->port = std::make_unique<LivePort>(LivePort::Kind::Stdio);
            stdio = line.get();
        }
        lines_.push_back(std::move(line));
    }
}

Terminal::~Terminal() = default;

bool Terminal::reads_stdin() const {
    return std::any_of(lines_.begin(), lines_.end(), [](const auto& l) {
        return l->port && l->port->kind() == LivePort::Kind::Stdio;
    });
}

void Terminal::attach(Simulator& s, const std::vector<InSpec>& ins) {
    sim_ = &s;
    chip::Chip* c = &s.chip();
    bool linked = false;
    for (const auto& l : lines_) {
        Line* line = l.get();
        chip::Usart& usart = c->device<chip::Usart>(line->n);
        const std::uint32_t cr1_at = usart.block().base + kCr1;
        usart.set_listener([this, line, c, cr1_at](const chip::UartFrame& f) {
            if (!f.on_pin) {
                ++line->off_pin;
                return;
            }
            // The character without its parity bit; of 9 data bits, the low 8.
            const std::uint32_t cr1 = c->peek(cr1_at);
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
            if (line->port && line->port->kind() == LivePort::Kind::Pty) {
                line->port->write(static_cast<std::uint8_t>(byte));
                return;
            }
            if (std::fputc(byte, stdout) == EOF || std::fflush(stdout) != 0) {
                throw safe_output::FileError(
                    fmt::format("stdout: cannot write USART{}: {}", line->n, std::strerror(errno)));
            }
            on_stdout_ = true;
            last_ = byte;
        });
        if (line->port) {
            c->device<chip::Usart>(line->n).set_rx_live(true);
            linked = true;
            if (line->port->kind() == LivePort::Kind::Pty) {
                fmt::print(stderr, "USART{} on {}\n", line->n, line->port->path());
                std::fflush(stderr);
            }
        }
    }
    for (const auto& in : ins) {
        if (in.gap_ns <= 0 || in.bytes.size() < 2) {
            c->device<chip::Usart>(in.n).send(in.bytes, 0);
            continue;
        }
        auto p = std::make_unique<Paced>();
        p->n = in.n;
        p->bytes = in.bytes;
        p->gap_ns = in.gap_ns;
        c->device<chip::Usart>(in.n).send(std::span(p->bytes.data(), 1), 0);
        p->next = 1;
        paced_.push_back(std::move(p));
        linked = true;
    }
    if (linked) {
        s.link_host(this);
    }
}

bool Terminal::live() const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const auto& l) { return l->port && l->port->in_fd() >= 0; });
}

double Terminal::serve(std::uint64_t cycle, double now_ns, double until_ns) {
    chip::Chip& c = sim_->chip();
    double reached = until_ns;
    due_ = std::numeric_limits<double>::infinity();
    for (const auto& p : paced_) {
        if (p->next == p->bytes.size()) {
            continue;
        }
        const auto [queued, began] = c.device<chip::Usart>(p->n).rx_progress();
        if (queued == 0) {
            // the byte before began its frame at `began`: this one gap after it
            const double at = began == std::numeric_limits<std::uint64_t>::max()
                                  ? now_ns
                                  : sim_->time_ns(began) + p->gap_ns;
            const std::uint64_t start = std::max(cycle, sim_->cycle_at(at));
            c.device<chip::Usart>(p->n).send(std::span(p->bytes.data() + p->next, 1), start);
            ++p->next;
            p->due = sim_->time_ns(start);
        } else {
            p->due = now_ns + std::max(p->gap_ns / 4, 1000.0);  // not begun yet: look again
        }
        due_ = std::min(due_, p->due);
    }
    if (std::isfinite(due_)) {
        reached = std::min(until_ns, std::max(due_, now_ns + 1.0));
    }
    if (live()) {
        reached = wait_live(cycle, now_ns, reached);
        due_ = std::min(due_, now_ns + kLiveStep);
    }
    return reached;
}

// Waits until the host's clock reaches simulated time until_ns, or bytes arrive; returns the
// simulated time reached.
double Terminal::wait_live(std::uint64_t cycle, double now_ns, double until_ns) {
    chip::Chip& c = sim_->chip();
    double host = host_ns();
    if (!clock_set_ || host - offset_ > now_ns + kBehind) {
        offset_ = host - now_ns;
        clock_set_ = true;
    }
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Line*> who;
        for (const auto& l : lines_) {
            if (!l->port || l->port->in_fd() < 0) {
                continue;
            }
            short events = 0;
            if (c.device<chip::Usart>(l->n).rx_progress().first < kMaxQueued) events |= POLLIN;
            if (l->port->pending()) events |= POLLOUT;
            fds.push_back({l->port->in_fd(), events, 0});
            who.push_back(l.get());
        }
        const double left = offset_ + until_ns - host;
        const double ms = left <= 0 ? 0 : std::ceil(left / 1e6);
        const int timeout = ms > kMaxWaitMs ? kMaxWaitMs : static_cast<int>(ms);
        const int n = ::poll(fds.data(), fds.size(), timeout);
        host = host_ns();
        const double at = std::clamp(host - offset_, now_ns, until_ns);
        if (n < 0) {
            return at;  // a signal: the run loop looks at it
        }
        bool got = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Line* l = who[i];
            if ((fds[i].revents & POLLOUT) != 0) {
                l->port->flush();
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const std::size_t room =
                    kMaxQueued -
                    std::min(kMaxQueued, c.device<chip::Usart>(l->n).rx_progress().first);
                const std::vector<std::uint8_t> bytes =
                    l->port->read_some(std::max<std::size_t>(room, 1));
                if (!bytes.empty()) {
                    c.device<chip::Usart>(l->n).send(bytes, std::max(cycle, sim_->cycle_at(at)));
                    got = true;
                }
            }
        }
        if (got) {
            return at;
        }
        if (host - offset_ >= until_ns || !live()) {
            return until_ns;
        }
        if (timeout == kMaxWaitMs) {
            return at;  // cut short: the run loop looks at the signals, then waits again
        }
    }
}

std::vector<std::string> Terminal::finish() {
    if (sim_ != nullptr) {
        sim_->link_host(nullptr);
    }
    for (const auto& l : lines_) {
        if (l->port) l->port->restore();
    }
    std::vector<std::string> notes;
    std::string names;
    for (const auto& l : lines_) {
        if (l->file) {
            l->file->write(l->pending);
            l->pending.clear();
        } else if (l->port && l->port->kind() == LivePort::Kind::Pty) {
            l->port->flush();
            if (l->port->dropped() != 0) {
                notes.push_back(fmt::format("USART{}: {} bytes sent while nobody read {}, dropped",
                                            l->n, l->port->dropped(), l->port->path()));
            }
        } else {
            names += fmt::format("{}USART{}", names.empty() ? "" : ", ", l->n);
        }
        if (l->off_pin != 0) {
            notes.push_back(fmt::format(
                "USART{}: {} frame{} sent while its TX pin ({} unless AFIO_MAPR moved it) was no "
                "alternate-function output, left out of its output",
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
