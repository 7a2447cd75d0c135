#pragma once
// For the life of an AllSignalsBlocked the calling thread blocks every
// signal, and a thread it starts meanwhile begins with that mask. The
// mount's signals belong to the thread that waits for them (RequestLoop.h):
// every other thread of the mount is started so.

#include <pthread.h>
#include <signal.h>

namespace platform::fuse_backing {

class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &m_previous);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t m_previous;
};

}  // namespace platform::fuse_backing
