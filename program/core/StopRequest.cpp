#include "program/core/StopRequest.h"

#include <csignal>

namespace core {

namespace {

// Lock-free, so the handler may set it.
std::atomic<bool> g_stopRequested = false;
static_assert(std::atomic<bool>::is_always_lock_free);

// The first signal asks the run to stop: the file at hand is stopped in its
// pass and restored, or finished when that is nearly done (see the header);
// a second one ends the program at once, so that a run held in an open or a
// read that never returns (a hung file system) can always be ended.
extern "C" void onStopSignal(int signal) {
    if (g_stopRequested.load()) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    g_stopRequested.store(true);
}

}  // namespace

void SignalStopRequest::arm() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: the library's reads and writes carry on undisturbed; the
    // run looks at the flag between files and the pass between its chunks.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool SignalStopRequest::requested() const { return g_stopRequested.load(); }

const std::atomic<bool>* SignalStopRequest::flag() const { return &g_stopRequested; }

}  // namespace core
