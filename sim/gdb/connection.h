// One client's connection to the GDB server: the remote serial protocol's framing over a byte
// stream. Packets come as "$payload#cs" (a modulo-256 checksum in two hex digits); in ack mode
// each is answered '+' (valid) or '-' (bad checksum, or cut off), and each packet sent waits for
// the client's '+', resent on '-'. After QStartNoAckMode (set_ack(false)) neither side acks. A
// Ctrl-C (0x03) outside a packet is the client's interrupt request, read while the target runs
// (poll_interrupt).
//
// The bytes come from the client's socket, or, without one (GdbServer::feed), from a buffer, what
// is sent going to a string: the packet handling is the same, and the input's end is the client
// leaving. Every wait on the socket also watches the server's wake pipe (GdbServer::stop) and its
// listening socket, so that a second client is turned away at once. A client that sends no valid
// packet before the first-packet deadline is dropped (status() Closed).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gdb {

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(std::string_view)>;
    // Closed: the client left, or stopped answering. Woken: GdbServer::stop() was called.
    enum class Status : std::uint8_t { Ok, Closed, Woken };
    // What receive() got: a packet; one longer than rsp::kMaxPayload (its payload cut there); or
    // nothing more (the connection ended: see status()).
    enum class Rx : std::uint8_t { Packet, TooLong, End };

    // The client's socket fd (non-blocking); the server's wake pipe and listening socket. No
    // valid packet within first_packet_timeout_ms (negative: no limit): the client is dropped.
    Connection(int fd, int wake_fd, int listen_fd, int io_timeout_ms, int first_packet_timeout_ms,
               const Log& log);
    // The client's bytes from input, what the server sends appended to output (its first MiB).
    Connection(std::string_view input, std::string& output, int io_timeout_ms, const Log& log);

    Status status() const { return status_; }
    void set_ack(bool ack) { ack_ = ack; }

    // The next valid packet's payload. Resends the last packet on a '-', skips acks, a Ctrl-C
    // while halted and noise, NAKs a packet with a bad checksum or one cut off by the I/O
    // timeout.
    Rx receive(std::string& payload);
    // Sends "$payload#cs" and, in ack mode, waits for its '+' (resending on '-', a few times).
    // False when the client did not take it.
    bool send(std::string_view payload);
    // Reads what has arrived without waiting; true if it holds a Ctrl-C. Other bytes are dropped
    // (the client sends nothing else while the target runs).
    bool poll_interrupt();

private:
    static constexpr int kTimeout = -1;
    static constexpr int kEnd = -2;  // closed or woken: see status()

    std::optional<Rx> receive_body(std::string& out);
    std::optional<Rx> nak();
    void log(std::string_view dir, std::string_view payload) const;

    // ---- Bytes --------------------------------------------------------------------------------
    // The next byte, kTimeout after timeout_ms (negative: no limit), or kEnd.
    int read_byte(int timeout_ms);
    // Gives the byte just read back to the buffer.
    void unread();
    bool send_all(std::string_view data);
    // Waits until the socket is ready for events: 1 ready, 0 timeout, -1 ended (status_ set).
    int wait(short events, int timeout_ms);
    int fill(int timeout_ms);

    int fd_ = -1;
    int wake_fd_ = -1;
    int listen_fd_ = -1;
    int io_timeout_ms_;
    const Log& log_;
    std::string_view input_;
    std::string* output_ = nullptr;
    // From this time on, every wait ends the connection (Closed); nullopt: no deadline.
    std::optional<Clock::time_point> drop_at_;
    Status status_ = Status::Ok;
    bool ack_ = true;
    std::string last_sent_;
    std::array<char, 4096> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace gdb
