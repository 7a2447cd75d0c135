#pragma once
// The request loop of a mount: a fixed set of threads that take the kernel's
// requests from the session's device and have libfuse perform them.
//
// Every request is one round trip through the kernel, and waking a thread
// that sleeps on the device costs, on a virtual machine, as much as the
// request itself. So one thread at a time watches the device, and the others
// wait for the watch, off the device (the kernel would wake one of them for
// every request). The watching thread
// - performs a request itself while no other waits on the device, and then
//   looks for the next one at once: a process that reads one block after
//   another, or lists a directory, finds it awake and no thread is woken;
// - passes the watch to a free thread first, then performs the request,
//   for what waits by its nature (a lock that waits, fsync, fallocate), for
//   any request while others wait on the device and a thread is free (so
//   that several readers are served side by side), and for reads and writes
//   over 64 KiB while others wait even with no thread free;
// - keeps looking for a while (the spin) once nothing comes, then sleeps on
//   the device: an idle mount takes no processor time.
// - passes the watch on when a request it performs is about to wait for the
//   disk (a read of what the page cache does not hold: beforeWaiting) while
//   other requests are under way or waiting, so that theirs are taken while
//   the disk reads; a request alone keeps the watch.
// While requests crowd (they wait for the disk side by side, as
// beforeWaiting tells, or come while others are being performed), the free
// threads wait on the device themselves, each in an epoll instance of its
// own that holds the device for exclusive wake-ups: the kernel wakes one
// waiting thread for each request as it comes, and several threads take
// requests at once rather than one after another through the watch. They
// go back to waiting for the watch, off the device, once requests have not
// crowded for a while (kCrowdedLinger), so that one stream is again served
// by the watching thread alone. A few of them (up to four) keep looking for
// the next request awake for the spin first, as the watching thread does.
// A guard thread makes sure that a request the watching thread performs
// holds up the others for no longer than about a millisecond, whether it is
// long or waits after all (for the driver, a lease, a stalled disk below):
// when one lasts that long and other requests wait, the watch passes on.
// Thus, as long as threads are free, a request that waits never holds up
// the others.
// A short read that waits for the disk (awaitDisk) keeps its thread awake
// for a moment, looking again and again whether the disk has answered,
// rather than sleeping until it has: on a virtual machine, and wherever an
// idle processor sleeps deeply, waking the thread costs a good part of what
// a fast disk takes to answer. Only a few threads at a time look so, each
// for a bounded time; then it sleeps as any other.

#include <chrono>
#include <cstddef>

struct fuse_buf;
struct fuse_session;

namespace platform::fuse_backing {

struct LoopSettings {
    unsigned threads = 16;               // requests performed at once, at least 1
    std::chrono::microseconds spin{50};  // 0: the watching thread sleeps as soon as nothing comes
    // Each request is performed with the file-system user, group and
    // supplementary groups of the process that made it (CallerCredentials.h).
    bool actAsCaller = false;
    // How long a short read that waits for the disk keeps looking before it
    // sleeps (0: it sleeps at once), and how many threads look so at once
    // (-1: two, or one on a machine of fewer than eight processors: the
    // one reader that waits for each of its reads gains the most; more
    // lookers gained little more for the processor time they took; 0: none).
    std::chrono::microseconds diskSpin{250};
    int diskLookers = -1;
    // How many free threads on the device look for the next request awake
    // for the spin before they sleep there (-1: half the processors, one to
    // four; 0: none).
    int deviceLookers = -1;
    // Called with each request before libfuse performs it, on the thread
    // that performs it: the mount may mend it in place (MendedRequests.h).
    void (*mend)(const fuse_buf& request) = nullptr;
};

// Serves `session` until the file system is unmounted (or its connection
// aborted) or the session is told to exit (fuse_session_exit, as the signal
// handlers of libfuse do). Returns 0 after such an end, or an errno value
// when the device failed or the threads could not be set up. Signals are
// taken on the calling thread only. The loop's threads are named
// "fuse-requests" and "fuse-guard".
[[nodiscard]] int serveRequests(fuse_session* session, const LoopSettings& settings);

// Called by a request that is about to wait (for the disk), on a thread of a
// loop: while other requests are under way or waiting, the loop's free
// threads go to wait on the device, and when the calling thread watches the
// device, the watch passes on first. Does nothing on any other thread, and
// nothing the second time in one request.
void beforeWaiting() noexcept;

namespace detail {
bool awaitDisk(std::size_t bytes, bool (*look)(void*), void* context) noexcept;
}

// Called by a read of `bytes` that must wait for the disk, on a thread of a
// loop, instead of beforeWaiting: `look` tries once, without waiting, to
// take what the read waits for, and says whether it now has all of it (or
// cannot have it that way: then the read waits as usual). For a short read,
// while few threads do so, the thread keeps calling `look` for a moment
// (LoopSettings::diskSpin) rather than sleeping. True when `look` said so;
// false when the read must wait after all (beforeWaiting has been called
// then, as for any read that waits). On any other thread: beforeWaiting,
// and false.
template <class Look>
bool awaitDisk(std::size_t bytes, Look& look) noexcept {
    return detail::awaitDisk(
        bytes, [](void* context) { return static_cast<bool>((*static_cast<Look*>(context))()); }, &look);
}

}  // namespace platform::fuse_backing
