// The command's stop signals (stop_signals.h).
#include "stop_signals.h"

#include <array>
#include <atomic>

#include "gdb_server.h"

namespace app {

namespace {

volatile std::sig_atomic_t g_signal = 0;
std::atomic<gdb::GdbServer*> g_server{nullptr};
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
    if (gdb::GdbServer* s = g_server.load()) s->stop();
}

}  // namespace

void install_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const volatile std::sig_atomic_t* stop_flag() {
    return &g_signal;
}

int stop_signal() {
    return g_signal;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

void serve_stops(gdb::GdbServer* server) {
    g_server.store(server);
    if (server != nullptr && g_signal != 0) server->stop();  // a signal came before
}

}  // namespace app
