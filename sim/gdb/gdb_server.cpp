#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "session.h"

namespace gdb {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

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

        Connection io(fd, wake_read_, listen_fd_, options_.io_timeout_ms,
                      options_.first_packet_timeout_ms, options_.log);
        Session session(target_, state_, io, options_.slice_cycles);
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
    Connection io(input, result.sent, options_.io_timeout_ms, options_.log);
    Session session(target_, state_, io, options_.slice_cycles);
    const Session::Outcome outcome = session.run();
    session.clear_points();
    result.end = session.end_of(outcome);
    return result;
}

}  // namespace gdb
