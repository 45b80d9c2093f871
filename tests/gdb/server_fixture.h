// The server on a fake target in a thread of the test, and a raw client for it on the loopback
// address. Every wait of the client is bounded, so a server that does not answer fails the test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fake_target.h"
#include "gdb_server.h"
#include "rsp.h"

namespace gdbtest {

inline constexpr int kWaitMs = 3000;

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(std::string_view bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next byte; -1 on timeout, -2 when the server closed the connection.
    int read_byte(int timeout_ms = kWaitMs) {
        if (pos_ == buf_.size()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return -1;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return -2;
            buf_.assign(chunk, static_cast<std::size_t>(n));
            pos_ = 0;
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    // One packet from the server, checksum verified; acked with '+' when ack is on.
    std::optional<std::string> read_packet(int timeout_ms = kWaitMs) {
        int c = 0;
        while ((c = read_byte(timeout_ms)) != '$') {
            if (c < 0) return std::nullopt;
        }
        std::string payload;
        while ((c = read_byte(timeout_ms)) != '#') {
            if (c < 0) return std::nullopt;
            payload += static_cast<char>(c);
        }
        std::string cs;
        for (int i = 0; i < 2; ++i) {
            c = read_byte(timeout_ms);
            if (c < 0) return std::nullopt;
            cs += static_cast<char>(c);
        }
        EXPECT_EQ(cs, gdb::rsp::frame(payload).substr(payload.size() + 2)) << payload;
        if (ack) send_raw("+");
        return payload;
    }

    // Sends a packet, expects its ack, and returns the reply ("<none>" when none came).
    std::string request(std::string_view payload) {
        send_raw(gdb::rsp::frame(payload));
        if (ack) {
            const int c = read_byte();
            if (c != '+') return "<no ack: " + std::to_string(c) + ">";
        }
        return read_packet().value_or("<none>");
    }

    // The reply after any console output packets: the console text is appended to console.
    std::string request_with_console(std::string_view payload, std::string& console) {
        std::string reply = request(payload);
        while (reply.size() > 1 && reply[0] == 'O' && reply != "OK") {
            const auto text = gdb::rsp::unhex(std::string_view(reply).substr(1));
            if (text) console.append(text->begin(), text->end());
            reply = read_packet().value_or("<none>");
        }
        return reply;
    }

    bool ack = true;

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
    std::size_t pos_ = 0;
};

class ServerTest : public ::testing::Test {
protected:
    void start(gdb::ServerOptions options = {}) {
        server = std::make_unique<gdb::GdbServer>(target, std::move(options));
        port = server->listen(0);
        thread = std::thread([this] { end_value = static_cast<int>(server->serve()); });
    }
    // Waits (bounded) for serve() to return by itself.
    bool wait_for_end(int timeout_ms = kWaitMs) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void finish() {
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }
    void TearDown() override { finish(); }

    FakeTarget target;
    std::unique_ptr<gdb::GdbServer> server;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<int> end_value{-1};

    // What serve() returned; nullopt while it serves.
    std::optional<gdb::ServeEnd> end() const {
        const int v = end_value.load();
        if (v < 0) return std::nullopt;
        return static_cast<gdb::ServeEnd>(v);
    }
};

}  // namespace gdbtest
