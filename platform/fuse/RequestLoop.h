#pragma once
// The request loop of a mount: a fixed set of threads that take the kernel's
// requests from the session's device and have libfuse perform them.
//
// Every request is one round trip through the kernel, and a thread asleep on
// the device must be woken for each one; on a virtual machine that wake-up
// costs as much as the request itself. So the thread that has just answered
// a request keeps asking the device for the next one for a short while (the
// spin) before it sleeps: a process that reads one block after another then
// finds it awake. One thread spins at a time, and only while requests come
// in closer together than the spin; an idle mount sleeps.
//
// The other threads sleep on the device each in an exclusive wait, so that a
// request wakes one of them, not all, always the first idle one in a fixed
// order. They serve whatever arrives while the spinning thread is busy: a
// request that waits (a lock, a slow disk) never holds up the others.

#include <chrono>

struct fuse_session;

namespace platform::fuse_backing {

struct LoopSettings {
    unsigned threads = 16;                     // requests performed at once, at least 1
    std::chrono::microseconds spin{50};        // 0: every thread sleeps as soon as it is idle
};

// Serves `session` until the file system is unmounted or the session is told
// to exit (fuse_session_exit, as the signal handlers of libfuse do). Returns
// 0 after such an end, or an errno value when the device failed or the
// threads could not be set up. Signals are taken on the calling thread only.
[[nodiscard]] int serveRequests(fuse_session* session, const LoopSettings& settings);

}  // namespace platform::fuse_backing
