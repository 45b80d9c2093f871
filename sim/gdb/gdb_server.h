// A GDB remote-serial-protocol server for one GdbTarget, on the loopback address.
//
//   gdb::GdbServer server(target);
//   std::uint16_t port = server.listen(3333);  // 0: any free port; throws ListenError
//   gdb::ServeEnd end = server.serve();        // returns when the session is over
//
// One client at a time: a second connection is closed at once while one is served. A client
// that leaves without detaching halts the target (if it ran) and the server waits for the next
// one; so does a client that sends no valid packet within first_packet_timeout_ms of connecting,
// which is dropped. While the target runs, the server polls the socket between slices of the run,
// so a Ctrl-C (0x03) halts it within one slice and a client that goes away is noticed.
//
// serve() returns right after a detach ('D', answered), a kill ('k'; or 'vKill', answered, in
// extended mode too) or stop(), and when the client leaves a target that exited. It closes the
// listening socket as it returns: connections to the port are refused from then on.
//
// Extended-remote mode ('!'), no-ack mode, the target description and memory map through qXfer,
// software and hardware breakpoints (Z0, Z1: at most kMaxHwBreakpoints of the latter),
// watchpoints (Z2 write, Z3 read, Z4 access: at most kMaxWatchpoints), flash programming
// (vFlashErase, vFlashWrite, vFlashDone) and the monitor commands reset, reset halt, summary,
// time and help. Unknown packets get the empty reply, packets with a bad checksum a NAK ('-'),
// and errors are: E01 malformed packet, E02 packet longer than the advertised PacketSize, E03
// the target refused the access (memory, flash, breakpoint there), E04 no hardware breakpoint or
// watchpoint left, E05 no running target (after a kill or an exit).
//
// The files: this one, the listening socket and the loop of clients; connection.h, one client's
// bytes and the protocol's framing; session.h, the packets' meaning; monitor.h, the monitor
// commands that only look at the target; rsp.h, the protocol's encodings and XML documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gdb_target.h"

namespace gdb {

inline constexpr std::size_t kMaxHwBreakpoints = 6;
inline constexpr std::size_t kMaxWatchpoints = 4;
inline constexpr std::size_t kMaxSwBreakpoints = 256;

// listen() failed: the message is one line for the user ("port 3333 on 127.0.0.1 is in use").
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ServeEnd : std::uint8_t {
    Detached,  // the client detached; the target may run on without the debugger
    Killed,    // the client killed the target, then left
    Exited,    // the target exited (reported to the client with 'W'), then the client left
    Stopped,   // stop() was called
};

struct ServerOptions {
    std::uint64_t slice_cycles = 100000;  // core cycles per run slice between socket polls
    int io_timeout_ms = 5000;             // wait for an ack, the rest of a packet, or room to send
    // A client that sends no valid packet this long after it connected is dropped, and the next
    // one is served (negative: no limit).
    int first_packet_timeout_ms = 30000;
    // Called with every packet received ("<- ...") and sent ("-> ..."), for a debug log.
    std::function<void(std::string_view)> log;
};

// The target as the clients see it, kept from one client to the next.
struct TargetState {
    bool alive = true;                       // false after a kill or an exit
    ServeEnd dead_end = ServeEnd::Killed;    // how it died
    std::string last_stop = "T05thread:1;";  // the answer to '?'
};

class GdbServer {
public:
    explicit GdbServer(GdbTarget& target, ServerOptions options = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds 127.0.0.1:port and listens; port 0 picks a free port. Returns the port bound.
    std::uint16_t listen(std::uint16_t port);
    std::uint16_t port() const { return port_; }

    // Serves clients until one detaches or kills the target, or the target exits and the client
    // leaves, or stop() is called. Requires listen(); closes the listening socket on return.
    ServeEnd serve();

    // One session without a socket: the bytes of input as a client's, its leaving at their end.
    // sent: what the server sent (its first MiB); end: how serve() would end after it (nullopt:
    // it would wait for the next client). The target and its state as the clients see it carry
    // over from one call to the next, as from one client to the next. For fuzzing and tests.
    struct FeedResult {
        std::string sent;
        std::optional<ServeEnd> end;
    };
    FeedResult feed(std::string_view input);

    // Makes serve() return soon, from any thread or a signal handler.
    void stop();

private:
    GdbTarget& target_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_requested_{false};
    TargetState state_;
};

}  // namespace gdb
