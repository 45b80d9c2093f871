// Fuzz target: the GDB server's packet handling on any bytes, as one client's session (framing,
// acks, NAKs, every packet and its arguments), with the simulator behind it: sim::DebugTarget
// over a small test image (uart_echo.elf: clock switch, USART), made anew for each input so that
// each input starts from reset. Any reply is fine; a crash, a hang or a sanitizer report is not.
//
// The input is one client's bytes; a 0xFF 0xFF pair splits it into the bytes of two clients in
// turn, so that what one leaves behind (breakpoints, a killed or exited target) meets the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "debug_target.h"
#include "gdb_server.h"
#include "simulator.h"

#ifndef FUZZ_GDB_IMAGE
#error "FUZZ_GDB_IMAGE: the path of the test image the simulator runs"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const std::string image = FUZZ_GDB_IMAGE;
    sim::Simulator s(image, sim::Options{.keep_log = false});
    // 1 ms of simulated time: a few continues reach the end of the run.
    sim::DebugTarget target(s, 1e6);
    gdb::ServerOptions options;
    options.slice_cycles = 2000;
    gdb::GdbServer server(target, options);

    const auto split = bytes.find("\xff\xff");
    const std::string_view first = bytes.substr(0, split);
    const auto r = server.feed(first);
    if (split != std::string_view::npos && !r.end) server.feed(bytes.substr(split + 2));
    return 0;
}
