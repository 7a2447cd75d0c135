#include "program/core/StopRequest.h"

#include <csignal>

namespace core {

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

extern "C" void onStopSignal(int) { g_stopRequested = 1; }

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
