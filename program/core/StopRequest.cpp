#include "program/core/StopRequest.h"

#include <csignal>

namespace core {

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

// The first signal asks the run to stop after the file at hand; a second one
// ends the program at once, so that a run held in an open or a read that
// never returns (a hung file system) can always be ended.
extern "C" void onStopSignal(int signal) {
    if (g_stopRequested != 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    g_stopRequested = 1;
}

}  // namespace

void SignalStopRequest::arm() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: the library's reads and writes carry on undisturbed; the
    // run looks at the flag between files.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool SignalStopRequest::requested() const { return g_stopRequested != 0; }

}  // namespace core
