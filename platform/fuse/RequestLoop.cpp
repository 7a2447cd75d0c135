#define FUSE_USE_VERSION 314

#include "platform/fuse/RequestLoop.h"

#include "platform/fuse/AllSignalsBlocked.h"
#include "platform/fuse/CallerCredentials.h"
#include "platform/linux/UniqueFd.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <semaphore.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace platform::fuse_backing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads and writes of more bytes than this are long: they go to a thread of
// their own when other requests are waiting.
constexpr std::uint32_t kShortTransfer = 64 * 1024;

// How often the guard looks at the watching thread while it is awake.
constexpr auto kGuardPeriod = std::chrono::milliseconds(1);

// Free threads keep waiting on the device for this long after requests
// last came while others were under way, or after the last request that
// waited for the disk beside others has ended, and look at the loop's state
// at least this often while they wait there.
constexpr auto kCrowdedLinger = std::chrono::milliseconds(20);

enum class Kind {
    Quick,  // performed by the watching thread
    Long,   // a long transfer: performed by the watching thread unless others wait
    Waits,  // waits by its nature (a lock that waits, a sync, an allocation)
};

Kind kindOf(const fuse_buf& buffer) {
    if ((buffer.flags & FUSE_BUF_IS_FD) != 0 || buffer.size < sizeof(fuse_in_header)) return Kind::Waits;
    fuse_in_header header;
    std::memcpy(&header, buffer.mem, sizeof header);
    switch (header.opcode) {
    case FUSE_SETLKW:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_FALLOCATE:
        return Kind::Waits;
    case FUSE_READ:
    case FUSE_WRITE: {
        if (buffer.size < sizeof header + sizeof(fuse_read_in)) return Kind::Waits;
        // fuse_write_in begins as fuse_read_in does: fh, offset, size.
        fuse_read_in transfer;
        std::memcpy(&transfer, static_cast<const char*>(buffer.mem) + sizeof header, sizeof transfer);
        return transfer.size <= kShortTransfer ? Kind::Quick : Kind::Long;
    }
    default:
        return Kind::Quick;
    }
}

// The threads that may look for something awake at once: each takes a
// place before it looks and gives it back after.
class Lookers {
public:
    // `setting` as LoopSettings has it: -1 for `byDefault`.
    Lookers(int setting, unsigned byDefault)
        : m_limit(setting >= 0 ? static_cast<unsigned>(setting) : byDefault) {}
    [[nodiscard]] bool take() {
        if (m_limit == 0) return false;
        if (m_count.fetch_add(1, std::memory_order_acq_rel) < m_limit) return true;
        giveBack();
        return false;
    }
    void giveBack() { m_count.fetch_sub(1, std::memory_order_acq_rel); }

private:
    const unsigned m_limit;
    std::atomic<unsigned> m_count{0};
};

class Loop {
public:
    Loop(fuse_session* session, const LoopSettings& settings)
        : m_session(session),
          m_device(fuse_session_fd(session)),
          m_settings(settings),
          m_diskLookers(settings.diskLookers, std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u)),
          m_deviceLookers(settings.deviceLookers, std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)) {
        ::sem_init(&m_finished, 0, 0);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() { ::sem_destroy(&m_finished); }

    int run();
    // The request the calling thread performs is about to wait for the
    // disk (beforeWaiting).
    void beforeDiskWait();
    // The same, for a read of `bytes` that may look for the disk's answer
    // awake for a while (awaitDisk).
    bool awaitDisk(std::size_t bytes, bool (*look)(void*), void* context);

private:
    enum class Take { Request, Nothing, End };
    enum class Led { HandOver, Replaced, End };

    // `poller` is the thread's own epoll instance: the device, shared with
    // the other threads (one of them is woken for each request), and m_end.
    void work(int poller);
    // Watches the device: performs quick requests itself; returns with any
    // other request in `buffer` (HandOver), when the guard has given the
    // watch to another thread (Replaced), or when the loop ends.
    Led lead(fuse_buf& buffer, int poller);
    // Waits on the device beside the watching thread while requests are
    // crowded: returns with a request in `buffer`, with Nothing once they
    // are not any more, or with End.
    Take waitOnDevice(fuse_buf& buffer, int poller);
    // Whether requests wait for the disk side by side, or came while others
    // were under way, now or a moment ago: then the free threads wait on
    // the device.
    bool crowded() const {
        return m_diskBound.load(std::memory_order_acquire) > 0 ||
               Clock::now().time_since_epoch().count() < m_crowdedUntil.load(std::memory_order_acquire);
    }
    // The request the calling thread performs waits for the disk beside
    // others: free threads go to the device, the watch passes on.
    void waitBesideOthers();
    // A request came while others were under way.
    void noteCrowded();
    // Sends the threads that wait for the watch to wait on the device.
    void freeThreadsToDevice();
    // Passes the watch on for the request the watching thread performs,
    // counted `started`, unless the guard has done so already.
    void passWatch(std::uint64_t started);
    void setAsleep(bool asleep);
    void guard();
    Take take(fuse_buf& buffer);
    // Ends the loop: every thread returns once it has finished its request.
    void stop(int error);
    bool exited() const { return fuse_session_exited(m_session) != 0; }
    // Whether a request waits on the device (or the device has failed).
    bool requestWaiting() const;
    // Leaves the watch to the next free thread: threads waiting on the
    // device take what comes meanwhile; without them, one that waits for
    // the watch is woken. Caller holds m_mutex.
    void releaseWatch();
    // Gives the request in `buffer` to a free thread, when one is free for
    // it, and leaves `buffer` ready for the next request.
    bool handOn(fuse_buf& buffer);
    // Takes a request handed on that no thread has taken yet.
    bool takeHanded(fuse_buf& buffer);
    // Performs a request on the watching thread, counted for the guard.
    // False when the guard gave the watch away meanwhile, or the request
    // passed it on itself (beforeWaiting).
    bool performWatching(const fuse_buf& buffer);
    // Has libfuse perform the request in `buffer`, as its caller when the
    // settings say so.
    void perform(const fuse_buf& buffer);

    fuse_session* const m_session;
    const int m_device;
    const LoopSettings m_settings;
    linux_backing::UniqueFd m_end;  // an eventfd, readable once the loop ends
    std::atomic<int> m_error{0};
    sem_t m_finished;  // posted when a thread ends the loop

    // Lock order: m_mutex only; no callback runs under it.
    std::mutex m_mutex;
    std::condition_variable m_free;   // free threads wait here for the watch
    std::condition_variable m_guard;  // the guard's timed wait
    bool m_watched = false;     // some thread watches the device; guarded by m_mutex
    // Free threads waiting; changed under m_mutex, looked at without it by
    // the watching thread.
    std::atomic<unsigned> m_waiting{0};
    bool m_asleep = false;      // the watching thread sleeps on the device; guarded by m_mutex
    bool m_guardIdle = false;   // the guard waits for m_asleep to end; guarded by m_mutex
    // Odd while the watching thread performs a request itself: counted up
    // at its start and at its end by that thread, without the lock. The
    // guard takes the watch away by counting up in its stead.
    std::atomic<std::uint64_t> m_quick{0};
    // Requests the watching thread took while others waited, for free
    // threads to perform, and the memory of buffers free for taking the
    // next ones (all of the session's buffer size); guarded by m_mutex.
    std::deque<fuse_buf> m_handed;
    std::vector<void*> m_spare;
    std::atomic<std::size_t> m_handedCount{0};  // m_handed's size, looked at without the lock
    std::atomic<unsigned> m_performing{0};       // requests being performed
    // Requests being performed that wait for the disk beside others, and
    // until when (Clock ticks) the threads stay on the device after the
    // last of them or after the last crowded request.
    std::atomic<unsigned> m_diskBound{0};
    std::atomic<Clock::rep> m_crowdedUntil{0};
    // Threads in waitOnDevice, each about to wait on the device or waiting.
    std::atomic<unsigned> m_deviceWaiters{0};
    // Whether the device can be shared by threads that the kernel wakes one
    // at a time (EPOLLEXCLUSIVE); without it they stay off the device.
    bool m_exclusiveWake = true;
    // Threads that look for the disk's answer awake (awaitDisk), and those
    // on the device that look for a request awake before they sleep there.
    Lookers m_diskLookers;
    Lookers m_deviceLookers;
};

Loop::Take Loop::take(fuse_buf& buffer) {
    // The device is non-blocking: nothing pending answers EAGAIN.
    const int got = fuse_session_receive_buf(m_session, &buffer);
    if (got > 0) return Take::Request;
    if (got == -EAGAIN || got == -EINTR) return Take::Nothing;
    // 0: unmounted (ENODEV) or told to exit. ECONNABORTED: the kernel has
    // ended the connection, at the end of a lazy unmount with requests
    // under way or through /sys/fs/fuse/connections: the mount is gone as
    // after an unmount. Below 0 otherwise: the device failed.
    stop(got < 0 && got != -ECONNABORTED ? -got : 0);
    return Take::End;
}

void Loop::stop(int error) {
    int none = 0;
    if (error != 0) m_error.compare_exchange_strong(none, error);
    fuse_session_exit(m_session);
    const std::uint64_t one = 1;
    // An eventfd's counter only overflows after 2^64 - 2 writes.
    (void)!::write(m_end.get(), &one, sizeof one);
    {
        // Taken so that no waiter is between its look at the flag and its wait.
        std::lock_guard lock(m_mutex);
    }
    m_free.notify_all();
    m_guard.notify_all();
    ::sem_post(&m_finished);
}

bool Loop::requestWaiting() const {
    pollfd fd{m_device, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLERR)) != 0;
}

void Loop::releaseWatch() {
    m_watched = false;
    if (m_waiting > 0 && m_deviceWaiters.load(std::memory_order_acquire) == 0) m_free.notify_one();
}

void Loop::setAsleep(bool asleep) {
    bool wakeGuard = false;
    {
        std::lock_guard lock(m_mutex);
        m_asleep = asleep;
        wakeGuard = !asleep && m_guardIdle;
    }
    if (wakeGuard) m_guard.notify_one();
}

bool Loop::handOn(fuse_buf& buffer) {
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.load(std::memory_order_relaxed) <= m_handed.size()) return false;
        m_handed.push_back(buffer);
        m_handedCount.store(m_handed.size(), std::memory_order_relaxed);
        buffer = fuse_buf{};
        if (!m_spare.empty()) {
            buffer.mem = m_spare.back();
            m_spare.pop_back();
        }
    }
    m_free.notify_one();
    return true;
}

bool Loop::takeHanded(fuse_buf& buffer) {
    std::lock_guard lock(m_mutex);
    if (m_handed.empty()) return false;
    buffer = m_handed.front();
    m_handed.pop_front();
    m_handedCount.store(m_handed.size(), std::memory_order_relaxed);
    return true;
}

// The loop whose request the calling thread performs; while it watches
// the device, the count of that request (performWatching), else 0; whether
// the request has said it waits for the disk (beforeWaiting), and whether
// it was counted in m_diskBound then.
thread_local Loop* t_loop = nullptr;
thread_local std::uint64_t t_watchedRequest = 0;
thread_local bool t_saidWaiting = false;
thread_local bool t_countedDiskBound = false;

void Loop::perform(const fuse_buf& buffer) {
    m_performing.fetch_add(1, std::memory_order_relaxed);
    t_loop = this;
    t_saidWaiting = false;
    t_countedDiskBound = false;
    {
        if (m_settings.mend) m_settings.mend(buffer);
        const CallerCredentials as(buffer, m_settings.actAsCaller);
        fuse_session_process_buf(m_session, &buffer);
    }
    t_loop = nullptr;
    if (t_countedDiskBound) {
        // The threads on the device stay there a while: the next request
        // of the same readers is likely to wait for the disk too.
        m_crowdedUntil.store((Clock::now() + kCrowdedLinger).time_since_epoch().count(), std::memory_order_release);
        m_diskBound.fetch_sub(1, std::memory_order_acq_rel);
    }
    m_performing.fetch_sub(1, std::memory_order_relaxed);
}

bool Loop::performWatching(const fuse_buf& buffer) {
    const std::uint64_t started = m_quick.fetch_add(1, std::memory_order_acq_rel) + 1;
    t_watchedRequest = started;
    perform(buffer);
    t_watchedRequest = 0;
    std::uint64_t expected = started;
    return m_quick.compare_exchange_strong(expected, started + 1, std::memory_order_acq_rel);
}

void Loop::beforeDiskWait() {
    // A request alone (one reader) keeps the watch: nothing comes while it
    // waits, and this thread finds the reader's next request awake, with no
    // thread to wake. Others' requests under way will bring more.
    if (m_performing.load(std::memory_order_relaxed) <= 1 && !requestWaiting()) return;
    waitBesideOthers();
}

void Loop::waitBesideOthers() {
    // Requests wait for the disk side by side: the free threads go to wait
    // on the device, where the kernel wakes one of them for each request
    // as it comes, rather than one after the other through the watch.
    t_countedDiskBound = true;
    const bool wasCrowded = crowded();
    m_diskBound.fetch_add(1, std::memory_order_acq_rel);
    if (!wasCrowded) freeThreadsToDevice();
    if (t_watchedRequest != 0) passWatch(std::exchange(t_watchedRequest, 0));
}

bool Loop::awaitDisk(std::size_t bytes, bool (*look)(void*), void* context) {
    beforeDiskWait();
    // A long read waits long whatever the disk: looking awake would only
    // cost a processor. So would more lookers than processors to spare.
    if (m_settings.diskSpin.count() <= 0 || bytes > kShortTransfer || !m_diskLookers.take()) return false;
    const Clock::time_point until = Clock::now() + m_settings.diskSpin;
    bool done = false;
    for (unsigned looks = 1; !(done = look(context)); ++looks) {
        if (Clock::now() >= until || exited()) break;
        // A request alone keeps the watch while it looks; one that comes
        // meanwhile is taken by another thread rather than waiting for this
        // one's disk (a look at the device every few looks at the file).
        if (!t_countedDiskBound && looks % 8 == 0 && requestWaiting()) waitBesideOthers();
    }
    m_diskLookers.giveBack();
    return done;
}

void Loop::noteCrowded() {
    // Several readers at once: their requests come faster than one thread
    // hands them on. Stored at most once a millisecond.
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep until = m_crowdedUntil.load(std::memory_order_acquire);
    const Clock::rep next = now + std::chrono::duration_cast<Clock::duration>(kCrowdedLinger).count();
    if (next - until < std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count()) return;
    const bool wasCrowded = now < until || m_diskBound.load(std::memory_order_acquire) > 0;
    m_crowdedUntil.store(next, std::memory_order_release);
    if (!wasCrowded) freeThreadsToDevice();
}

void Loop::freeThreadsToDevice() {
    if (!m_exclusiveWake) return;
    {
        // Taken so that no waiter is between its look and its wait.
        std::lock_guard lock(m_mutex);
    }
    m_free.notify_all();
}

void Loop::passWatch(std::uint64_t started) {
    // As the guard does: whoever counts up first takes the watch away.
    std::uint64_t expected = started;
    if (!m_quick.compare_exchange_strong(expected, started + 1, std::memory_order_acq_rel)) return;
    std::lock_guard lock(m_mutex);
    releaseWatch();
}

Loop::Take Loop::waitOnDevice(fuse_buf& buffer, int poller) {
    m_deviceWaiters.fetch_add(1, std::memory_order_acq_rel);
    Take taken = Take::Nothing;
    // A few threads keep looking for the next request awake for a while
    // first, as the watching thread does: each request of several readers
    // would otherwise wake a sleeping thread. More lookers would only
    // contend for the device's queue.
    if (m_settings.spin.count() > 0 && m_deviceLookers.take()) {
        const Clock::time_point until = Clock::now() + m_settings.spin;
        do {
            taken = take(buffer);
        } while (taken == Take::Nothing && !exited() && Clock::now() < until);
        m_deviceLookers.giveBack();
        if (taken == Take::Request && m_performing.load(std::memory_order_relaxed) > 0) noteCrowded();
    }
    while (taken == Take::Nothing && !exited()) {
        // Level-triggered: a request that came while this thread was away
        // is seen at once.
        epoll_event events[2];
        const int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kCrowdedLinger).count());
        const int ready = ::epoll_wait(poller, events, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            stop(errno);
            taken = Take::End;
            break;
        }
        if (ready > 0) {
            taken = take(buffer);
            if (taken == Take::Request && m_performing.load(std::memory_order_relaxed) > 0) noteCrowded();
            if (taken != Take::Nothing) break;
        }
        if (!crowded()) break;
    }
    if (exited() && taken != Take::Request) taken = Take::End;
    m_deviceWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return taken;
}

Loop::Led Loop::lead(fuse_buf& buffer, int poller) {
    auto spinEnd = Clock::now() + m_settings.spin;
    while (!exited()) {
        const Take taken = take(buffer);
        if (taken == Take::End) return Led::End;
        if (taken == Take::Request) {
            if (m_performing.load(std::memory_order_relaxed) > 0) noteCrowded();
            const Kind kind = kindOf(buffer);
            // A request alone (one stream) is performed here, so that the
            // stream's next request finds this thread awake. While others
            // wait, a quick one goes to a free thread and this one takes the
            // next at once, so that several readers are served side by side;
            // a long transfer is performed here after the watch has passed
            // on, even when no thread is free.
            if (kind == Kind::Waits) return Led::HandOver;
            if (kind == Kind::Long && requestWaiting()) return Led::HandOver;
            if (kind == Kind::Quick &&
                m_waiting.load(std::memory_order_relaxed) > m_handedCount.load(std::memory_order_relaxed) &&
                requestWaiting() && handOn(buffer)) {
                spinEnd = Clock::now() + m_settings.spin;
                continue;
            }
            if (!performWatching(buffer)) return Led::Replaced;
            spinEnd = Clock::now() + m_settings.spin;
            continue;
        }
        // Nothing new: what was handed on and not yet taken is performed
        // here, so that it never waits for a thread to come free.
        if (m_handedCount.load(std::memory_order_relaxed) > 0) {
            fuse_buf handed{};
            if (takeHanded(handed)) {
                const bool kept = performWatching(handed);
                {
                    std::lock_guard lock(m_mutex);
                    m_spare.push_back(handed.mem);
                }
                if (!kept) return Led::Replaced;
                spinEnd = Clock::now() + m_settings.spin;
                continue;
            }
        }
        if (Clock::now() < spinEnd) continue;
        setAsleep(true);
        // Beside any threads waiting on the device: the kernel wakes one of
        // them for a request.
        epoll_event events[2];
        (void)::epoll_wait(poller, events, 2, -1);
        setAsleep(false);
    }
    return Led::End;
}

void Loop::work(int poller) {
    (void)::pthread_setname_np(::pthread_self(), "fuse-requests");
    fuse_buf buffer{};
    std::unique_lock lock(m_mutex);
    while (!exited()) {
        if (m_watched && !m_handed.empty()) {
            fuse_buf handed = m_handed.front();
            m_handed.pop_front();
            m_handedCount.store(m_handed.size(), std::memory_order_relaxed);
            lock.unlock();
            perform(handed);
            lock.lock();
            m_spare.push_back(handed.mem);
            continue;
        }
        if (m_watched && m_exclusiveWake && crowded()) {
            lock.unlock();
            const Take taken = waitOnDevice(buffer, poller);
            if (taken == Take::Request) perform(buffer);
            lock.lock();
            if (taken == Take::End) break;
            continue;
        }
        if (m_watched) {
            ++m_waiting;
            m_free.wait(lock);
            --m_waiting;
            continue;
        }
        m_watched = true;
        lock.unlock();
        const Led led = lead(buffer, poller);
        lock.lock();
        if (led == Led::End) break;
        if (led == Led::Replaced) continue;
        // Another thread watches while this one performs a request that may
        // take long.
        releaseWatch();
        lock.unlock();
        perform(buffer);
        lock.lock();
    }
    lock.unlock();
    std::free(buffer.mem);
}

// A request the watching thread performs can last (a long transfer) or wait
// after all (for the driver's mutex, a stalled disk below, a lease). When
// one has lasted a whole period and other requests wait, the watch goes to
// a free thread, so that the mount keeps answering.
void Loop::guard() {
    (void)::pthread_setname_np(::pthread_self(), "fuse-guard");
    std::unique_lock lock(m_mutex);
    std::uint64_t seen = 0;  // even: no request of the watching thread seen going on
    while (!exited()) {
        if (m_asleep) {
            // Nothing to watch until a request wakes the watching thread.
            m_guardIdle = true;
            m_guard.wait(lock, [&] { return !m_asleep || exited(); });
            m_guardIdle = false;
            seen = 0;
            continue;
        }
        m_guard.wait_for(lock, kGuardPeriod);
        const std::uint64_t quick = m_quick.load(std::memory_order_acquire);
        std::uint64_t expected = quick;
        if ((quick & 1) != 0 && quick == seen && m_watched && requestWaiting() &&
            m_quick.compare_exchange_strong(expected, quick + 1, std::memory_order_acq_rel)) {
            releaseWatch();
            seen = 0;
            continue;
        }
        seen = quick;
    }
}

int Loop::run() {
    const unsigned count = m_settings.threads ? m_settings.threads : 1;
    const int deviceFlags = ::fcntl(m_device, F_GETFL);
    if (deviceFlags < 0) return errno;
    m_end = linux_backing::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_end) return errno;
    // Each thread's own epoll instance: the device, which wakes one
    // waiting instance per request, and the end.
    std::vector<linux_backing::UniqueFd> pollers;
    for (unsigned i = 0; i < count; ++i) {
        linux_backing::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
        if (!poller) return errno;
        epoll_event device{};
        device.events = EPOLLIN | (m_exclusiveWake ? std::uint32_t{EPOLLEXCLUSIVE} : 0u);
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, m_device, &device) != 0) {
            if (errno != EINVAL || !m_exclusiveWake || i != 0) return errno;
            // A kernel without exclusive wake-ups: one thread on the device.
            m_exclusiveWake = false;
            device.events = EPOLLIN;
            if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, m_device, &device) != 0) return errno;
        }
        epoll_event end{};
        end.events = EPOLLIN;
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, m_end.get(), &end) != 0) return errno;
        pollers.push_back(std::move(poller));
    }
    if (::fcntl(m_device, F_SETFL, deviceFlags | O_NONBLOCK) != 0) return errno;

    // The threads block every signal: the handlers run on this thread, whose
    // wait they cut short.
    std::vector<std::thread> threads;
    {
        const AllSignalsBlocked blocked;
        try {
            threads.emplace_back([this] { guard(); });
            for (unsigned i = 0; i < count; ++i)
                threads.emplace_back([this, poller = pollers[i].get()] { work(poller); });
        } catch (const std::system_error& e) {
            stop(e.code().value() > 0 ? e.code().value() : EAGAIN);
        }
    }

    // A signal that arrives just before the wait is seen at the next look.
    while (!exited()) {
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        (void)::sem_timedwait(&m_finished, &until);
    }
    stop(0);
    for (std::thread& thread : threads) thread.join();
    for (const fuse_buf& handed : m_handed) std::free(handed.mem);
    for (void* memory : m_spare) std::free(memory);
    (void)::fcntl(m_device, F_SETFL, deviceFlags);
    return m_error.load();
}

}  // namespace

void beforeWaiting() noexcept {
    Loop* const loop = t_loop;
    if (loop == nullptr || t_saidWaiting) return;
    t_saidWaiting = true;
    loop->beforeDiskWait();
}

namespace detail {

bool awaitDisk(std::size_t bytes, bool (*look)(void*), void* context) noexcept {
    Loop* const loop = t_loop;
    if (loop == nullptr || t_saidWaiting) return false;
    t_saidWaiting = true;
    return loop->awaitDisk(bytes, look, context);
}

}  // namespace detail

int serveRequests(fuse_session* session, const LoopSettings& settings) {
    Loop loop(session, settings);
    return loop.run();
}

}  // namespace platform::fuse_backing
