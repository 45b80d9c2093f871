// SIGINT (a Ctrl-C in the simulator's terminal), SIGTERM and SIGHUP end the run where it is: the
// handler only records the signal (and, while a debugger is served, stops the server, which is
// safe in a handler); the run loop sees it at the next instruction boundary, and the command then
// writes the summary and every output of the time run and exits with kExitInterrupted.
#pragma once

#include <csignal>

namespace gdb {
class GdbServer;
}

namespace app {

// Before any output is made: safe_output then leaves these handlers alone (its own clean-up
// handler stays on the other terminating signals). Each handled signal blocks the others while
// it runs. SIGPIPE is ignored: a stdout whose reader has gone fails with EPIPE, and the command
// ends with exit 5 and its outputs left as they were.
void install_stop_signals();
// The signal that came (0: none yet), as Simulator::stop_on reads it.
const volatile std::sig_atomic_t* stop_flag();
int stop_signal();
// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int sig);
// The server a signal stops (nullptr: none); stopped at once when a signal came before.
void serve_stops(gdb::GdbServer* server);

}  // namespace app
