#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "monitor.h"
#include "rsp.h"

namespace gdb {

namespace {

constexpr std::string_view kErrMalformed = "E01";
constexpr std::string_view kErrTooLong = "E02";
constexpr std::string_view kErrRefused = "E03";
constexpr std::string_view kErrNoSlot = "E04";
constexpr std::string_view kErrNotRunning = "E05";

constexpr char kInterrupt = 0x03;
constexpr int kResendLimit = 3;
constexpr std::uint32_t kThread = 1;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// "a,b" split at the first sep; nullopt when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view s, char sep) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(0, at), s.substr(at + 1)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_pair(std::string_view s, char sep) {
    const auto parts = split(s, sep);
    if (!parts) return std::nullopt;
    const auto a = rsp::parse_u32(parts->first);
    const auto b = rsp::parse_u32(parts->second);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string stop_packet(unsigned signal, std::string_view reason = {}) {
    return fmt::format("T{:02x}{}thread:{:x};", signal, reason, kThread);
}

constexpr unsigned kSigInt = 2;
constexpr unsigned kSigTrap = 5;
constexpr unsigned kSigSegv = 11;

// The client's socket, read through a small buffer. Every wait also watches the server's wake
// pipe (stop()) and its listening socket, so that a second client is turned away at once.
// Without a socket (GdbServer::feed) the bytes come from a buffer and what is sent goes to a
// string: the packet handling is then the same, and the input's end is the client leaving.
class Conn {
public:
    using Clock = std::chrono::steady_clock;
    enum Status : std::uint8_t { Ok, Closed, Woken };
    static constexpr int kTimeout = -1;
    static constexpr int kEnd = -2;  // closed or woken: see status()

    Conn(int fd, int wake_fd, int listen_fd, int io_timeout_ms)
        : fd_(fd), wake_fd_(wake_fd), listen_fd_(listen_fd), io_timeout_ms_(io_timeout_ms) {}
    Conn(std::string_view input, std::string& output, int io_timeout_ms)
        : io_timeout_ms_(io_timeout_ms), input_(input), output_(&output) {}

    Status status() const { return status_; }
    int io_timeout() const { return io_timeout_ms_; }

    // From the deadline on, every wait ends the connection (Closed); nullopt: no deadline.
    void drop_at(std::optional<Clock::time_point> deadline) { drop_at_ = deadline; }

    // The next byte, kTimeout after timeout_ms (negative: no limit), or kEnd.
    int read_byte(int timeout_ms) {
        if (pos_ == len_) {
            const int r = fill(timeout_ms);
            if (r < 0) return r;
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    // Gives the byte just read back to the buffer.
    void unread() {
        if (pos_ > 0) --pos_;
    }

    // Reads what has arrived without waiting; true if it holds a Ctrl-C. Other bytes are dropped
    // (the client sends nothing else while the target runs).
    bool poll_interrupt() {
        for (;;) {
            while (pos_ < len_) {
                if (buf_[pos_++] == kInterrupt) return true;
            }
            if (fill(0) < 0) return false;
        }
    }

    bool send_all(std::string_view data) {
        if (output_ != nullptr) {
            if (status_ != Ok) return false;
            // Kept up to a bound: a long input of reads would otherwise make a huge output.
            constexpr std::size_t kKept = std::size_t{1} << 20;
            output_->append(data.substr(0, kKept - std::min(kKept, output_->size())));
            return true;
        }
        while (!data.empty() && status_ == Ok) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait(POLLOUT, io_timeout_ms_) == 0) status_ = Closed;  // not reading
                continue;
            }
            status_ = Closed;  // EPIPE, ECONNRESET, ...
        }
        return status_ == Ok;
    }

private:
    // Waits until the socket is ready for events: 1 ready, 0 timeout, -1 ended (status_ set).
    int wait(short events, int timeout_ms) {
        std::optional<Clock::time_point> until;
        if (timeout_ms >= 0) until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        const bool dropping = drop_at_ && (!until || *drop_at_ <= *until);
        if (dropping) until = drop_at_;
        for (;;) {
            int left = -1;
            if (until) {
                const auto ms =
                    std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
                left = static_cast<int>(std::clamp<long long>(ms, 0, 1LL << 30));
            }
            std::array<pollfd, 3> fds = {pollfd{fd_, static_cast<short>(events | POLLRDHUP), 0},
                                         pollfd{wake_fd_, POLLIN, 0},
                                         pollfd{listen_fd_, POLLIN, 0}};
            const int n = ::poll(fds.data(), fds.size(), left);
            if (n < 0) {
                if (errno == EINTR) continue;
                status_ = Closed;
                return -1;
            }
            if (fds[1].revents != 0) {
                status_ = Woken;
                return -1;
            }
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                status_ = Closed;
                return -1;
            }
            // A client that has hung up is seen first, so that one connecting right after it
            // is left waiting for its turn rather than turned away.
            if (fds[0].revents & (events | POLLHUP | POLLRDHUP)) return 1;
            if (fds[2].revents & POLLIN) {
                // Serving one client at a time: any other is closed straight away.
                const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (other >= 0) ::close(other);
            }
            if (n == 0 || left == 0) {
                if (dropping && Clock::now() >= *until) {
                    status_ = Closed;  // silent past the deadline: dropped
                    return -1;
                }
                if (left == 0) return 0;
            }
        }
    }

    int fill(int timeout_ms) {
        if (status_ != Ok) return kEnd;
        pos_ = len_ = 0;
        if (output_ != nullptr) {
            if (input_.empty()) {
                status_ = Closed;  // the client has said all it had to say, and left
                return kEnd;
            }
            len_ = std::min(input_.size(), buf_.size());
            std::copy_n(input_.begin(), len_, buf_.begin());
            input_.remove_prefix(len_);
            return 0;
        }
        for (;;) {
            const int w = wait(POLLIN, timeout_ms);
            if (w < 0) return kEnd;
            if (w == 0) return kTimeout;
            const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
            if (n > 0) {
                len_ = static_cast<std::size_t>(n);
                return 0;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (timeout_ms == 0) return kTimeout;
                continue;
            }
            status_ = Closed;  // EOF or error
            return kEnd;
        }
    }

    int fd_ = -1;
    int wake_fd_ = -1;
    int listen_fd_ = -1;
    int io_timeout_ms_;
    std::string_view input_;
    std::string* output_ = nullptr;
    std::optional<Clock::time_point> drop_at_;
    Status status_ = Ok;
    std::array<char, 4096> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

// ---- One client's session ---------------------------------------------------------------------

struct GdbServer::Session {
    enum class Outcome : std::uint8_t { Continue, Detached, Killed, Gone, Woken };

    Session(GdbServer& server, int fd)
        : s(server),
          t(server.target_),
          io(fd, server.wake_read_, server.listen_fd_, server.options_.io_timeout_ms) {
        // A client that connects and says nothing must not hold the only slot for ever.
        if (const int ms = server.options_.first_packet_timeout_ms; ms >= 0) {
            io.drop_at(Conn::Clock::now() + std::chrono::milliseconds(ms));
        }
    }
    Session(GdbServer& server, std::string_view input, std::string& output)
        : s(server), t(server.target_), io(input, output, server.options_.io_timeout_ms) {}

    Outcome run() {
        std::string packet;
        for (;;) {
            const auto rx = receive(packet);
            if (rx == Rx::End) return ended();
            io.drop_at(std::nullopt);  // a packet came: the client is talking
            if (rx == Rx::TooLong) {
                reply(kErrTooLong);
            } else if (const Outcome o = dispatch(packet); o != Outcome::Continue) {
                return o;
            }
            if (io.status() != Conn::Ok) return ended();
        }
    }

    // How serve() ends after a session with this outcome; nullopt: it waits for the next client.
    std::optional<ServeEnd> end_of(Outcome outcome) const {
        switch (outcome) {
            case Outcome::Detached:
                return ServeEnd::Detached;
            case Outcome::Killed:
                return ServeEnd::Killed;
            case Outcome::Woken:
                return ServeEnd::Stopped;
            case Outcome::Gone:
            case Outcome::Continue:
                break;
        }
        if (!s.alive_) return s.dead_end_;
        return std::nullopt;
    }

    // Takes out of the target every breakpoint and watchpoint this client put in.
    void clear_points() {
        for (const auto& [addr, bp] : breakpoints) t.remove_breakpoint(addr);
        for (const auto& w : watchpoints) t.remove_watchpoint(w.addr, w.length, w.kind);
        breakpoints.clear();
        watchpoints.clear();
    }

private:
    enum class Rx : std::uint8_t { Packet, TooLong, End };

    struct Breakpoint {
        bool sw = false;
        bool hw = false;
    };
    struct Watchpoint {
        std::uint32_t addr;
        std::uint32_t length;
        WatchKind kind;
        bool operator==(const Watchpoint&) const = default;
    };

    Outcome ended() const { return io.status() == Conn::Woken ? Outcome::Woken : Outcome::Gone; }

    void log(std::string_view dir, std::string_view payload) const {
        if (!s.options_.log) return;
        constexpr std::size_t kShown = 200;
        std::string line(dir);
        line += payload.substr(0, kShown);
        if (payload.size() > kShown) line += "...";
        s.options_.log(line);
    }

    // ---- Framing ------------------------------------------------------------------------------

    Rx receive(std::string& out) {
        for (;;) {
            const int c = io.read_byte(-1);
            if (c < 0) return Rx::End;
            if (c == '-' && ack && !last_sent.empty()) {
                io.send_all(last_sent);  // the client asks for our last packet again
                continue;
            }
            if (c != '$') continue;  // acks, a Ctrl-C while halted, noise
            const auto rx = receive_body(out);
            if (rx) return *rx;
        }
    }

    // After '$': the payload up to '#' and the checksum. Nullopt: no valid packet (NAKed).
    std::optional<Rx> receive_body(std::string& out) {
        out.clear();
        unsigned sum = 0;
        bool too_long = false;
        for (;;) {
            const int c = io.read_byte(io.io_timeout());
            if (c == Conn::kEnd) return Rx::End;
            if (c == Conn::kTimeout) return nak();
            if (c == '#') break;
            if (c == '$') {  // a fresh start: the client gave up on the partial packet
                out.clear();
                sum = 0;
                too_long = false;
                continue;
            }
            sum += static_cast<unsigned>(c);
            if (out.size() < rsp::kMaxPayload) {
                out += static_cast<char>(c);
            } else {
                too_long = true;  // keep counting the checksum, drop the bytes
            }
        }
        std::array<char, 2> cs{};
        for (char& d : cs) {
            const int c = io.read_byte(io.io_timeout());
            if (c == Conn::kEnd) return Rx::End;
            if (c == Conn::kTimeout) return nak();
            d = static_cast<char>(c);
        }
        const auto expected = rsp::parse_u32(std::string_view(cs.data(), cs.size()));
        if (!expected || *expected != (sum & 0xFFU)) return nak();
        if (ack) io.send_all("+");
        log("<- ", out);
        return too_long ? Rx::TooLong : Rx::Packet;
    }

    std::optional<Rx> nak() {
        if (ack) io.send_all("-");
        return std::nullopt;
    }

    // Sends a packet and, in ack mode, waits for its '+' (resending on '-').
    bool send(std::string_view payload) {
        log("-> ", payload);
        last_sent = rsp::frame(payload);
        for (int attempt = 0; attempt <= kResendLimit; ++attempt) {
            if (!io.send_all(last_sent)) return false;
            if (!ack) return true;
            for (;;) {
                const int c = io.read_byte(io.io_timeout());
                if (c < 0) return false;  // no ack in time, or gone
                if (c == '+') return true;
                if (c == '-') break;
                if (c == '$' || c == kInterrupt) {  // the next packet came: take it as the ack
                    io.unread();
                    return true;
                }
            }
        }
        return false;
    }

    void reply(std::string_view payload) { send(payload); }

    void console(std::string_view text) {
        // "O" + hex, in pieces that fit a packet.
        constexpr std::size_t kPiece = (rsp::kMaxPayload - 1) / 2;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            std::string packet("O");  // appended, not "O" + ...: see rsp::xfer_chunk
            packet += rsp::hex(text.substr(at, kPiece));
            if (!send(packet)) return;
        }
    }

    // ---- Packets ------------------------------------------------------------------------------

    Outcome dispatch(std::string_view p) {
        if (p.empty()) {
            reply("");
            return Outcome::Continue;
        }
        const char kind = p.front();
        const std::string_view args = p.substr(1);
        switch (kind) {
            case '!':
                extended = true;
                reply("OK");
                return Outcome::Continue;
            case '?':
                reply(s.last_stop_);
                return Outcome::Continue;
            case 'g':
                if (!args.empty()) return bad();
                if (!s.alive_) return not_running();
                read_all_registers();
                return Outcome::Continue;
            case 'G':
                if (!s.alive_) return not_running();
                write_all_registers(args);
                return Outcome::Continue;
            case 'p':
                if (!s.alive_) return not_running();
                read_one_register(args);
                return Outcome::Continue;
            case 'P':
                if (!s.alive_) return not_running();
                write_one_register(args);
                return Outcome::Continue;
            case 'm':
                if (!s.alive_) return not_running();
                read_memory(args);
                return Outcome::Continue;
            case 'M':
                if (!s.alive_) return not_running();
                write_memory_hex(args);
                return Outcome::Continue;
            case 'X':
                if (!s.alive_) return not_running();
                write_memory_binary(args);
                return Outcome::Continue;
            case 'c':
            case 's':
                return resume_packet(kind == 's', args);
            case 'C':
            case 'S': {
                // The signal is not delivered (there are none on this target); an address may
                // follow it.
                const auto parts = split(args, ';');
                if (!rsp::parse_u32(parts ? parts->first : args)) return bad();
                return resume_packet(kind == 'S', parts ? parts->second : std::string_view{});
            }
            case 'Z':
            case 'z':
                if (!s.alive_) return not_running();
                breakpoint_packet(kind == 'Z', args);
                return Outcome::Continue;
            case 'k':
                // No reply: the client takes the closed connection as the kill done. The session
                // ends in extended mode too, so that the run ends and writes its outputs.
                kill();
                return Outcome::Killed;
            case 'D':
                reply("OK");
                t.detach();
                return Outcome::Detached;
            case 'H':
                if (args.empty() || (args[0] != 'g' && args[0] != 'c')) return bad();
                reply("OK");
                return Outcome::Continue;
            case 'T':
                reply(thread_ok(args) ? "OK" : kErrMalformed);
                return Outcome::Continue;
            case 'R':
                restart();  // no reply
                return Outcome::Continue;
            case 'q':
            case 'Q':
                query(p);
                return Outcome::Continue;
            case 'v':
                return v_packet(p);
            default:
                reply("");  // not supported
                return Outcome::Continue;
        }
    }

    Outcome bad() {
        reply(kErrMalformed);
        return Outcome::Continue;
    }

    Outcome not_running() {
        reply(kErrNotRunning);
        return Outcome::Continue;
    }

    static bool thread_ok(std::string_view id) {
        if (id == "-1" || id == "0") return true;
        const auto v = rsp::parse_u32(id);
        return v && *v == kThread;
    }

    // ---- Registers ----------------------------------------------------------------------------

    void read_all_registers() {
        std::string out;
        out.reserve(kRegCount * 8);
        for (std::size_t i = 0; i < kRegCount; ++i) {
            out += rsp::hex_u32_le(t.read_register(static_cast<Reg>(i)));
        }
        reply(out);
    }

    void write_all_registers(std::string_view args) {
        if (args.size() != kRegCount * 8) {
            reply(kErrMalformed);
            return;
        }
        std::array<std::uint32_t, kRegCount> values{};
        for (std::size_t i = 0; i < kRegCount; ++i) {
            const auto v = rsp::parse_u32_le(args.substr(i * 8, 8));
            if (!v) {
                reply(kErrMalformed);
                return;
            }
            values.at(i) = *v;
        }
        for (std::size_t i = 0; i < kRegCount; ++i) {
            t.write_register(static_cast<Reg>(i), values.at(i));
        }
        reply("OK");
    }

    void read_one_register(std::string_view args) {
        const auto n = rsp::parse_u32(args);
        if (!n || *n >= kRegCount) {
            reply(kErrMalformed);
            return;
        }
        reply(rsp::hex_u32_le(t.read_register(static_cast<Reg>(*n))));
    }

    void write_one_register(std::string_view args) {
        const auto parts = split(args, '=');
        const auto n = parts ? rsp::parse_u32(parts->first) : std::nullopt;
        const auto v = parts ? rsp::parse_u32_le(parts->second) : std::nullopt;
        if (!n || !v || *n >= kRegCount) {
            reply(kErrMalformed);
            return;
        }
        t.write_register(static_cast<Reg>(*n), *v);
        reply("OK");
    }

    // ---- Memory -------------------------------------------------------------------------------

    void read_memory(std::string_view args) {
        const auto range = parse_pair(args, ',');
        if (!range || range->second == 0) {
            reply(kErrMalformed);
            return;
        }
        // A shorter reply than asked for is allowed; keep it within one packet.
        const std::size_t n = std::min<std::size_t>(range->second, rsp::kMaxPayload / 2);
        if (std::uint64_t{range->first} + n > 0x100000000ULL) {
            reply(kErrRefused);
            return;
        }
        std::vector<std::uint8_t> bytes(n);
        if (!t.read_memory(range->first, bytes)) {
            reply(kErrRefused);
            return;
        }
        reply(rsp::hex(bytes));
    }

    // "addr,len:data" with len bytes of data (decoded); nullopt when malformed.
    struct WriteArgs {
        std::uint32_t addr;
        std::vector<std::uint8_t> data;
    };
    template <typename Decode>
    static std::optional<WriteArgs> parse_write(std::string_view args, Decode decode) {
        const auto head_data = split(args, ':');
        if (!head_data) return std::nullopt;
        const auto range = parse_pair(head_data->first, ',');
        if (!range) return std::nullopt;
        auto data = decode(head_data->second);
        if (!data || data->size() != range->second) return std::nullopt;
        if (std::uint64_t{range->first} + data->size() > 0x100000000ULL) return std::nullopt;
        return WriteArgs{range->first, std::move(*data)};
    }

    void write_memory_hex(std::string_view args) { write_memory(parse_write(args, rsp::unhex)); }

    void write_memory_binary(std::string_view args) {
        write_memory(parse_write(args, rsp::unescape));
    }

    void write_memory(const std::optional<WriteArgs>& w) {
        if (!w) {
            reply(kErrMalformed);
            return;
        }
        if (w->data.empty()) {  // the client probing for X support
            reply("OK");
            return;
        }
        reply(t.write_memory(w->addr, w->data) ? "OK" : kErrRefused);
    }

    // ---- Running ------------------------------------------------------------------------------

    Outcome resume_packet(bool step, std::string_view addr_text) {
        if (!s.alive_) return not_running();
        if (!addr_text.empty()) {
            const auto addr = rsp::parse_u32(addr_text);
            if (!addr) return bad();
            t.write_register(Reg::PC, *addr);
        }
        return resume(step);
    }

    Outcome resume(bool step) {
        if (step) {
            report(t.step());
            return Outcome::Continue;
        }
        for (bool resumed = true;; resumed = false) {
            if (auto stop = t.run_slice(s.options_.slice_cycles, resumed)) {
                report(*stop);
                return Outcome::Continue;
            }
            if (io.poll_interrupt()) {
                report(StopInfo::of(StopKind::Interrupted));
                return Outcome::Continue;
            }
            if (io.status() != Conn::Ok) {
                // Halted where it is; the next client hears of it as an interrupt.
                s.last_stop_ = stop_packet(kSigInt);
                return ended();
            }
        }
    }

    // Sends the stop reply (after a console line for the stops that need telling).
    void report(const StopInfo& stop) {
        std::string packet;
        switch (stop.kind) {
            case StopKind::Step:
                packet = stop_packet(kSigTrap);
                break;
            case StopKind::Breakpoint:
                packet = stop_packet(kSigTrap, breakpoint_reason());
                break;
            case StopKind::Watchpoint:
                packet = stop_packet(kSigTrap, watchpoint_reason(stop));
                break;
            case StopKind::Interrupted:
                packet = stop_packet(kSigInt);
                break;
            case StopKind::Fault:
                console(fmt::format("Fault: {}\n", stop.message));
                packet = stop_packet(kSigSegv);
                break;
            case StopKind::Lockup:
                console(fmt::format("Lockup: {}\n", stop.message));
                packet = stop_packet(kSigSegv);
                break;
            case StopKind::HandlerSpin:
            case StopKind::TimeLimit:
                // No signal: the debugger says "Program stopped." after the reason.
                if (!stop.message.empty()) console(stop.message + "\n");
                packet = stop_packet(0);
                break;
            case StopKind::Exited:
                if (!stop.message.empty()) console(stop.message + "\n");
                packet = fmt::format("W{:02x}", static_cast<unsigned>(stop.exit_code) & 0xFFU);
                s.alive_ = false;
                s.dead_end_ = ServeEnd::Exited;
                break;
        }
        s.last_stop_ = packet;
        reply(packet);
    }

    std::string breakpoint_reason() {
        const auto it = breakpoints.find(t.read_register(Reg::PC));
        if (it == breakpoints.end()) return {};
        if (it->second.sw && client_swbreak) return "swbreak:;";
        if (it->second.hw && client_hwbreak) return "hwbreak:;";
        return {};
    }

    std::string watchpoint_reason(const StopInfo& stop) const {
        // The debugger matches the address against the watched range: report an address inside
        // it, even when a wider access only overlapped it.
        const std::uint64_t lo = stop.addr;
        const std::uint64_t hi = lo + std::max<std::uint32_t>(stop.length, 1);
        const Watchpoint* match = nullptr;
        for (const auto& w : watchpoints) {
            if (lo < std::uint64_t{w.addr} + w.length && w.addr < hi) {
                if (match == nullptr || w.kind == stop.watch) match = &w;
            }
        }
        const std::uint32_t addr = match ? std::max(stop.addr, match->addr) : stop.addr;
        const WatchKind kind = match ? match->kind : stop.watch;
        const char* name = kind == WatchKind::Write  ? "watch"
                           : kind == WatchKind::Read ? "rwatch"
                                                     : "awatch";
        return fmt::format("{}:{:x};", name, addr);
    }

    void kill() {
        t.kill();
        s.alive_ = false;
        s.dead_end_ = ServeEnd::Killed;
        s.last_stop_ = "X09";
    }

    void restart() {
        t.reset();
        s.alive_ = true;
        s.last_stop_ = stop_packet(kSigTrap);
    }

    // ---- Breakpoints and watchpoints ----------------------------------------------------------

    void breakpoint_packet(bool insert, std::string_view args) {
        // "type,addr,kind" (conditions after ';' are not advertised, so not expected).
        const auto type_rest = split(args, ',');
        if (!type_rest) {
            reply(kErrMalformed);
            return;
        }
        const auto type = rsp::parse_u32(type_rest->first);
        std::string_view body = type_rest->second;
        if (const auto cond = split(body, ';')) body = cond->first;
        const auto addr_kind = parse_pair(body, ',');
        if (!type || !addr_kind) {
            reply(kErrMalformed);
            return;
        }
        const auto [addr, size] = *addr_kind;
        switch (*type) {
            case 0:
            case 1:
                // The kind is the breakpoint's size: 2 (16-bit Thumb), 3 (32-bit Thumb-2) or 4.
                if (size < 2 || size > 4) {
                    reply(kErrMalformed);
                    return;
                }
                reply(insert ? insert_breakpoint(addr, *type == 1)
                             : remove_breakpoint(addr, *type == 1));
                return;
            case 2:
            case 3:
            case 4: {
                if (size == 0 || std::uint64_t{addr} + size > 0x100000000ULL) {
                    reply(kErrMalformed);
                    return;
                }
                const auto kind = *type == 2   ? WatchKind::Write
                                  : *type == 3 ? WatchKind::Read
                                               : WatchKind::Access;
                const Watchpoint w{addr, size, kind};
                reply(insert ? insert_watchpoint(w) : remove_watchpoint(w));
                return;
            }
            default:
                reply("");  // unknown type: not supported
        }
    }

    std::string_view insert_breakpoint(std::uint32_t addr, bool hw) {
        auto it = breakpoints.find(addr);
        if (it != breakpoints.end()) {
            bool& flag = hw ? it->second.hw : it->second.sw;
            if (!flag && hw && hw_count() >= kMaxHwBreakpoints) return kErrNoSlot;
            flag = true;  // the target holds this address already
            return "OK";
        }
        if (hw ? hw_count() >= kMaxHwBreakpoints : sw_count() >= kMaxSwBreakpoints) {
            return kErrNoSlot;
        }
        if (!t.insert_breakpoint(addr)) return kErrRefused;
        breakpoints[addr] = Breakpoint{.sw = !hw, .hw = hw};
        return "OK";
    }

    std::string_view remove_breakpoint(std::uint32_t addr, bool hw) {
        auto it = breakpoints.find(addr);
        if (it == breakpoints.end()) return "OK";
        (hw ? it->second.hw : it->second.sw) = false;
        if (!it->second.hw && !it->second.sw) {
            t.remove_breakpoint(addr);
            breakpoints.erase(it);
        }
        return "OK";
    }

    std::string_view insert_watchpoint(const Watchpoint& w) {
        if (std::find(watchpoints.begin(), watchpoints.end(), w) != watchpoints.end()) return "OK";
        if (watchpoints.size() >= kMaxWatchpoints) return kErrNoSlot;
        if (!t.insert_watchpoint(w.addr, w.length, w.kind)) return kErrRefused;
        watchpoints.push_back(w);
        return "OK";
    }

    std::string_view remove_watchpoint(const Watchpoint& w) {
        const auto it = std::find(watchpoints.begin(), watchpoints.end(), w);
        if (it != watchpoints.end()) {
            t.remove_watchpoint(w.addr, w.length, w.kind);
            watchpoints.erase(it);
        }
        return "OK";
    }

    std::size_t hw_count() const {
        return static_cast<std::size_t>(std::count_if(breakpoints.begin(), breakpoints.end(),
                                                      [](const auto& b) { return b.second.hw; }));
    }
    std::size_t sw_count() const {
        return static_cast<std::size_t>(std::count_if(breakpoints.begin(), breakpoints.end(),
                                                      [](const auto& b) { return b.second.sw; }));
    }

    // ---- Queries ------------------------------------------------------------------------------

    void query(std::string_view p) {
        if (starts_with(p, "qSupported")) {
            supported(p);
        } else if (p == "QStartNoAckMode") {
            reply("OK");  // acknowledged in the old mode, then no more acks
            ack = false;
        } else if (p == "qC") {
            reply(fmt::format("QC{:x}", kThread));
        } else if (p == "qAttached" || starts_with(p, "qAttached:")) {
            reply("1");  // as with a probe: attached to a running system, so quit detaches
        } else if (p == "qOffsets") {
            reply("Text=0;Data=0;Bss=0");
        } else if (starts_with(p, "qSymbol:")) {
            reply("OK");  // no symbols wanted
        } else if (p == "qfThreadInfo") {
            reply(s.alive_ ? fmt::format("m{:x}", kThread) : "l");
        } else if (p == "qsThreadInfo") {
            reply("l");
        } else if (starts_with(p, "qXfer:")) {
            xfer(p.substr(6));
        } else if (starts_with(p, "qRcmd,")) {
            monitor(p.substr(6));
        } else {
            reply("");
        }
    }

    void supported(std::string_view p) {
        if (const auto features = split(p, ':')) {
            std::string_view rest = features->second;
            while (!rest.empty()) {
                const auto next = split(rest, ';');
                const std::string_view f = next ? next->first : rest;
                if (f == "swbreak+") client_swbreak = true;
                if (f == "hwbreak+") client_hwbreak = true;
                rest = next ? next->second : std::string_view{};
            }
        }
        reply(fmt::format(
            "PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
            "QStartNoAckMode+;vContSupported+",
            rsp::kMaxPayload));
    }

    // "features:read:target.xml:off,len" or "memory-map:read::off,len".
    void xfer(std::string_view args) {
        const auto object_rest = split(args, ':');
        const auto op_rest = object_rest ? split(object_rest->second, ':') : std::nullopt;
        const auto annex_range = op_rest ? split(op_rest->second, ':') : std::nullopt;
        if (!annex_range || op_rest->first != "read") {
            reply(object_rest ? "" : kErrMalformed);
            return;
        }
        const std::string_view object = object_rest->first;
        const std::string_view annex = annex_range->first;
        const auto range = parse_pair(annex_range->second, ',');
        std::string doc;
        if (object == "features") {
            if (annex != "target.xml") {
                reply(kErrMalformed);
                return;
            }
            doc = rsp::target_xml();
        } else if (object == "memory-map") {
            doc = rsp::memory_map_xml(t.memory_map());
        } else {
            reply("");
            return;
        }
        if (!range) {
            reply(kErrMalformed);
            return;
        }
        reply(rsp::xfer_chunk(doc, range->first, range->second));
    }

    void monitor(std::string_view hex_command) {
        const auto bytes = rsp::unhex(hex_command);
        if (!bytes) {
            reply(kErrMalformed);
            return;
        }
        const std::string text(bytes->begin(), bytes->end());
        const std::string_view cmd = trim(text);
        if (cmd == "reset" || cmd == "reset halt" || cmd == "reset init") {
            restart();
            // The debugger keeps the registers it read until the next stop; say how to see the
            // new ones at once.
            console(
                fmt::format("Reset: halted at the reset vector, pc {:#010x}\n"
                            "(gdb shows the registers of before until the next stop, or after "
                            "'maintenance flush register-cache')\n",
                            t.read_register(Reg::PC)));
        } else if (cmd == "reset run") {
            restart();
            // Running from here would end in a stop that gdb does not wait for: the run starts
            // at gdb's next 'continue'.
            console(
                fmt::format("Reset: at the reset vector, pc {:#010x}; the run starts at gdb's "
                            "'continue'\n",
                            t.read_register(Reg::PC)));
        } else if (auto text = target_monitor(t, cmd)) {
            console(*text);
        } else if (cmd == "summary") {
            console(ends_in_newline(t.summary_text()));
        } else if (cmd == "time") {
            console(ends_in_newline(t.time_text()));
        } else if (cmd == "help" || cmd.empty()) {
            console(
                std::string(
                    "monitor reset        reset the chip and the core, halted at the reset vector\n"
                    "monitor reset halt   the same (also 'reset init')\n"
                    "monitor reset run    reset; the run starts at the next 'continue'\n") +
                std::string(target_monitor_help()) +
                "monitor summary      the summary of the run so far\n"
                "monitor time         simulated time and cycle count\n");
        } else {
            console(fmt::format("unknown monitor command '{}' (try 'monitor help')\n", cmd));
        }
        reply("OK");
    }

    static std::string ends_in_newline(std::string text) {
        if (text.empty() || text.back() != '\n') text += '\n';
        return text;
    }

    // ---- v packets ----------------------------------------------------------------------------

    Outcome v_packet(std::string_view p) {
        if (p == "vCont?") {
            reply("vCont;c;C;s;S;t");
        } else if (starts_with(p, "vCont;")) {
            return v_cont(p.substr(6));
        } else if (starts_with(p, "vKill")) {
            kill();
            reply("OK");
            return Outcome::Killed;  // answered, then the session ends (as after 'k')
        } else if (starts_with(p, "vRun")) {
            restart();
            reply(s.last_stop_);
        } else if (starts_with(p, "vAttach;")) {
            reply(s.alive_ ? s.last_stop_ : std::string(kErrNotRunning));
        } else if (starts_with(p, "vFlashErase:")) {
            flash_erase(p.substr(12));
        } else if (starts_with(p, "vFlashWrite:")) {
            flash_write(p.substr(12));
        } else if (p == "vFlashDone") {
            reply(t.flash_done() ? "OK" : kErrRefused);
        } else {
            reply("");  // vMustReplyEmpty and everything not supported
        }
        return Outcome::Continue;
    }

    // "action[:thread];action[:thread]...": the first action for our thread (or for all).
    Outcome v_cont(std::string_view actions) {
        while (!actions.empty()) {
            const auto next = split(actions, ';');
            const std::string_view action = next ? next->first : actions;
            actions = next ? next->second : std::string_view{};
            const auto op_thread = split(action, ':');
            if (op_thread && !thread_ok(op_thread->second)) continue;
            const std::string_view op = op_thread ? op_thread->first : action;
            if (op == "c" || (op.size() == 3 && op[0] == 'C')) return resume_packet(false, {});
            if (op == "s" || (op.size() == 3 && op[0] == 'S')) return resume_packet(true, {});
            if (op == "t") {
                reply(stop_packet(0));  // already halted: stopped with no signal
                return Outcome::Continue;
            }
            return bad();
        }
        return bad();
    }

    const MemoryRegion* flash_region(std::uint32_t addr, std::uint64_t length) {
        regions = t.memory_map();
        for (const auto& r : regions) {
            if (r.type == MemoryRegion::Type::Flash && addr >= r.start &&
                std::uint64_t{addr} + length <= std::uint64_t{r.start} + r.length) {
                return &r;
            }
        }
        return nullptr;
    }

    void flash_erase(std::string_view args) {
        const auto range = parse_pair(args, ',');
        if (!range || range->second == 0) {
            reply(kErrMalformed);
            return;
        }
        const auto [addr, length] = *range;
        const MemoryRegion* r = flash_region(addr, length);
        if (r == nullptr) {
            reply(kErrRefused);
            return;
        }
        if (r->block_size != 0 &&
            ((addr - r->start) % r->block_size != 0 || length % r->block_size != 0)) {
            reply(kErrMalformed);  // erases are whole blocks
            return;
        }
        reply(t.flash_erase(addr, length) ? "OK" : kErrRefused);
    }

    void flash_write(std::string_view args) {
        const auto addr_data = split(args, ':');
        const auto addr = addr_data ? rsp::parse_u32(addr_data->first) : std::nullopt;
        const auto data = addr_data ? rsp::unescape(addr_data->second) : std::nullopt;
        if (!addr || !data) {
            reply(kErrMalformed);
            return;
        }
        if (flash_region(*addr, data->size()) == nullptr) {
            reply(kErrRefused);
            return;
        }
        reply(t.flash_write(*addr, *data) ? "OK" : kErrRefused);
    }

    GdbServer& s;
    GdbTarget& t;
    Conn io;
    bool ack = true;
    bool extended = false;
    bool client_swbreak = false;
    bool client_hwbreak = false;
    std::string last_sent;
    std::map<std::uint32_t, Breakpoint> breakpoints;
    std::vector<Watchpoint> watchpoints;
    std::vector<MemoryRegion> regions;
};

// ---- The server -------------------------------------------------------------------------------

GdbServer::GdbServer(GdbTarget& target, ServerOptions options)
    : target_(target), options_(std::move(options)) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(fmt::format("gdb server: pipe: {}", std::strerror(errno)));
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
}

GdbServer::~GdbServer() {
    close_fd(listen_fd_);
    close_fd(wake_read_);
    close_fd(wake_write_);
}

std::uint16_t GdbServer::listen(std::uint16_t port) {
    close_fd(listen_fd_);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw ListenError(fmt::format("gdb server: socket: {}", std::strerror(errno)));
    // Lets a new server take a port whose last connection is still in TIME_WAIT; a port that
    // another socket listens on stays refused.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) {
            throw ListenError(fmt::format("gdb server: port {} on 127.0.0.1 is in use", port));
        }
        throw ListenError(
            fmt::format("gdb server: cannot bind 127.0.0.1:{}: {}", port, std::strerror(err)));
    }
    if (::listen(fd, 1) != 0) {
        const int err = errno;
        ::close(fd);
        throw ListenError(
            fmt::format("gdb server: cannot listen on port {}: {}", port, std::strerror(err)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
    return port_;
}

void GdbServer::stop() {
    stop_requested_.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

ServeEnd GdbServer::serve() {
    if (listen_fd_ < 0) throw std::logic_error("GdbServer::serve before listen");
    // However it ends, the port is closed: no client is left connecting to a server that will
    // never answer it.
    struct CloseListener {
        int& fd;
        ~CloseListener() { close_fd(fd); }
    } const closer{listen_fd_};
    for (;;) {
        if (stop_requested_.load()) return ServeEnd::Stopped;
        std::array<pollfd, 2> fds = {pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_read_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("gdb server: poll: {}", std::strerror(errno)));
        }
        if (fds[1].revents != 0) return ServeEnd::Stopped;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;  // the client went before it was accepted, or EINTR
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        Session session(*this, fd);
        const Session::Outcome outcome = session.run();
        session.clear_points();
        const auto end = session.end_of(outcome);
        // The port first: once the client sees its connection closed, the port refuses.
        if (end) close_fd(listen_fd_);
        ::close(fd);
        if (end) return *end;
        // wait for the next client
    }
}

GdbServer::FeedResult GdbServer::feed(std::string_view input) {
    FeedResult result;
    Session session(*this, input, result.sent);
    const Session::Outcome outcome = session.run();
    session.clear_points();
    result.end = session.end_of(outcome);
    return result;
}

}  // namespace gdb
