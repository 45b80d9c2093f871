#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rsp.h"

namespace gdb {

namespace {

constexpr char kInterrupt = 0x03;
constexpr int kResendLimit = 3;

}  // namespace

Connection::Connection(int fd, int wake_fd, int listen_fd, int io_timeout_ms,
                       int first_packet_timeout_ms, const Log& log)
    : fd_(fd), wake_fd_(wake_fd), listen_fd_(listen_fd), io_timeout_ms_(io_timeout_ms), log_(log) {
    // A client that connects and says nothing must not hold the only slot for ever.
    if (first_packet_timeout_ms >= 0) {
        drop_at_ = Clock::now() + std::chrono::milliseconds(first_packet_timeout_ms);
    }
}

Connection::Connection(std::string_view input, std::string& output, int io_timeout_ms,
                       const Log& log)
    : io_timeout_ms_(io_timeout_ms), log_(log), input_(input), output_(&output) {}

void Connection::log(std::string_view dir, std::string_view payload) const {
    if (!log_) return;
    constexpr std::size_t kShown = 200;
    std::string line(dir);
    line += payload.substr(0, kShown);
    if (payload.size() > kShown) line += "...";
    log_(line);
}

// ---- Packets ----------------------------------------------------------------------------------

Connection::Rx Connection::receive(std::string& payload) {
    for (;;) {
        const int c = read_byte(-1);
        if (c < 0) return Rx::End;
        if (c == '-' && ack_ && !last_sent_.empty()) {
            send_all(last_sent_);  // the client asks for our last packet again
            continue;
        }
        if (c != '$') continue;  // acks, a Ctrl-C while halted, noise
        if (const auto rx = receive_body(payload)) {
            if (*rx != Rx::End) drop_at_.reset();  // a packet came: the client is talking
            return *rx;
        }
    }
}

// After '$': the payload up to '#' and the checksum. Nullopt: no valid packet (NAKed).
std::optional<Connection::Rx> Connection::receive_body(std::string& out) {
    out.clear();
    unsigned sum = 0;
    bool too_long = false;
    for (;;) {
        const int c = read_byte(io_timeout_ms_);
        if (c == kEnd) return Rx::End;
        if (c == kTimeout) return nak();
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
        const int c = read_byte(io_timeout_ms_);
        if (c == kEnd) return Rx::End;
        if (c == kTimeout) return nak();
        d = static_cast<char>(c);
    }
    const auto expected = rsp::parse_u32(std::string_view(cs.data(), cs.size()));
    if (!expected || *expected != (sum & 0xFFU)) return nak();
    if (ack_) send_all("+");
    log("<- ", out);
    return too_long ? Rx::TooLong : Rx::Packet;
}

std::optional<Connection::Rx> Connection::nak() {
    if (ack_) send_all("-");
    return std::nullopt;
}

bool Connection::send(std::string_view payload) {
    log("-> ", payload);
    last_sent_ = rsp::frame(payload);
    for (int attempt = 0; attempt <= kResendLimit; ++attempt) {
        if (!send_all(last_sent_)) return false;
        if (!ack_) return true;
        for (;;) {
            const int c = read_byte(io_timeout_ms_);
            if (c < 0) return false;  // no ack in time, or gone
            if (c == '+') return true;
            if (c == '-') break;
            if (c == '$' || c == kInterrupt) {  // the next packet came: take it as the ack
                unread();
                return true;
            }
        }
    }
    return false;
}

bool Connection::poll_interrupt() {
    for (;;) {
        while (pos_ < len_) {
            if (buf_[pos_++] == kInterrupt) return true;
        }
        if (fill(0) < 0) return false;
    }
}

// ---- Bytes ------------------------------------------------------------------------------------

int Connection::read_byte(int timeout_ms) {
    if (pos_ == len_) {
        const int r = fill(timeout_ms);
        if (r < 0) return r;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
}

void Connection::unread() {
    if (pos_ > 0) --pos_;
}

bool Connection::send_all(std::string_view data) {
    if (output_ != nullptr) {
        if (status_ != Status::Ok) return false;
        // Kept up to a bound: a long input of reads would otherwise make a huge output.
        constexpr std::size_t kKept = std::size_t{1} << 20;
        output_->append(data.substr(0, kKept - std::min(kKept, output_->size())));
        return true;
    }
    while (!data.empty() && status_ == Status::Ok) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait(POLLOUT, io_timeout_ms_) == 0) status_ = Status::Closed;  // not reading
            continue;
        }
        status_ = Status::Closed;  // EPIPE, ECONNRESET, ...
    }
    return status_ == Status::Ok;
}

int Connection::wait(short events, int timeout_ms) {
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
                                     pollfd{wake_fd_, POLLIN, 0}, pollfd{listen_fd_, POLLIN, 0}};
        const int n = ::poll(fds.data(), fds.size(), left);
        if (n < 0) {
            if (errno == EINTR) continue;
            status_ = Status::Closed;
            return -1;
        }
        if (fds[1].revents != 0) {
            status_ = Status::Woken;
            return -1;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            status_ = Status::Closed;
            return -1;
        }
        // A client that has hung up is seen first, so that one connecting right after it is
        // left waiting for its turn rather than turned away.
        if (fds[0].revents & (events | POLLHUP | POLLRDHUP)) return 1;
        if (fds[2].revents & POLLIN) {
            // Serving one client at a time: any other is closed straight away.
            const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (other >= 0) ::close(other);
        }
        if (n == 0 || left == 0) {
            if (dropping && Clock::now() >= *until) {
                status_ = Status::Closed;  // silent past the deadline: dropped
                return -1;
            }
            if (left == 0) return 0;
        }
    }
}

int Connection::fill(int timeout_ms) {
    if (status_ != Status::Ok) return kEnd;
    pos_ = len_ = 0;
    if (output_ != nullptr) {
        if (input_.empty()) {
            status_ = Status::Closed;  // the client has said all it had to say, and left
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
        status_ = Status::Closed;  // EOF or error
        return kEnd;
    }
}

}  // namespace gdb
