#define FUSE_USE_VERSION 314

#include "platform/fuse/RequestLoop.h"

#include "platform/linux/UniqueFd.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::fuse_backing {

namespace {

using Clock = std::chrono::steady_clock;

class Loop {
public:
    Loop(fuse_session* session, const LoopSettings& settings)
        : m_session(session), m_device(fuse_session_fd(session)), m_settings(settings) {
        ::sem_init(&m_finished, 0, 0);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() { ::sem_destroy(&m_finished); }

    int run();

private:
    enum class Take { Request, Nothing, End };

    void work(int waitFd);
    Take take(fuse_buf& buffer);
    // Ends the loop: every thread returns once it has finished its request.
    void stop(int error);
    bool watch(int waitFd, int fd, std::uint32_t events);

    fuse_session* const m_session;
    const int m_device;
    const LoopSettings m_settings;
    linux_backing::UniqueFd m_end;  // an eventfd, readable once the loop ends
    // Whether some thread is spinning; at most one does.
    std::atomic<bool> m_spinning{false};
    std::atomic<int> m_error{0};
    sem_t m_finished;  // posted when a thread ends the loop
};

bool Loop::watch(int waitFd, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(waitFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Loop::stop(int error) {
    int none = 0;
    if (error != 0) m_error.compare_exchange_strong(none, error);
    fuse_session_exit(m_session);
    const std::uint64_t one = 1;
    // An eventfd's counter only overflows after 2^64 - 2 writes.
    (void)!::write(m_end.get(), &one, sizeof one);
    ::sem_post(&m_finished);
}

Loop::Take Loop::take(fuse_buf& buffer) {
    // The device is non-blocking: nothing pending answers EAGAIN.
    const int got = fuse_session_receive_buf(m_session, &buffer);
    if (got > 0) return Take::Request;
    if (got == -EAGAIN || got == -EINTR) return Take::Nothing;
    // 0: unmounted (ENODEV) or told to exit; below 0: the device failed.
    stop(got < 0 ? -got : 0);
    return Take::End;
}

void Loop::work(int waitFd) {
    fuse_buf buffer{};
    bool spinner = false;
    Clock::time_point spinEnd{};
    while (!fuse_session_exited(m_session)) {
        const Take taken = take(buffer);
        if (taken == Take::End) break;
        if (taken == Take::Request) {
            fuse_session_process_buf(m_session, &buffer);
            if (!spinner && m_settings.spin.count() > 0) spinner = !m_spinning.exchange(true, std::memory_order_acquire);
            if (spinner) spinEnd = Clock::now() + m_settings.spin;
            continue;
        }
        if (spinner) {
            if (Clock::now() < spinEnd) continue;
            // Quiet for a whole spin: sleep like the others, after one more
            // look at the device (the wait below would see a request too).
            spinner = false;
            m_spinning.store(false, std::memory_order_release);
            continue;
        }
        epoll_event events[2];
        (void)::epoll_wait(waitFd, events, 2, -1);
    }
    if (spinner) m_spinning.store(false, std::memory_order_release);
    std::free(buffer.mem);
}

int Loop::run() {
    const unsigned count = m_settings.threads ? m_settings.threads : 1;
    const int deviceFlags = ::fcntl(m_device, F_GETFL);
    if (deviceFlags < 0) return errno;
    m_end = linux_backing::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_end) return errno;

    // One wait set per thread, each holding the device in an exclusive wait
    // (woken one at a time, the first registered first) and the end event.
    // A kernel without exclusive waits wakes them all; each then finds the
    // request taken or takes it.
    std::vector<linux_backing::UniqueFd> waits;
    for (unsigned i = 0; i < count; ++i) {
        linux_backing::UniqueFd waitFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!waitFd) return errno;
        if (!watch(waitFd.get(), m_device, EPOLLIN | EPOLLEXCLUSIVE) &&
            (errno != EINVAL || !watch(waitFd.get(), m_device, EPOLLIN)))
            return errno;
        if (!watch(waitFd.get(), m_end.get(), EPOLLIN)) return errno;
        waits.push_back(std::move(waitFd));
    }
    if (::fcntl(m_device, F_SETFL, deviceFlags | O_NONBLOCK) != 0) return errno;

    // The threads block every signal: the handlers run on this thread, whose
    // wait they cut short.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([this, fd = waits[i].get()] { work(fd); });
    } catch (const std::system_error& e) {
        stop(e.code().value() > 0 ? e.code().value() : EAGAIN);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // A signal that arrives just before the wait is seen at the next look.
    while (!fuse_session_exited(m_session)) {
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        (void)::sem_timedwait(&m_finished, &until);
    }
    stop(0);
    for (std::thread& thread : threads) thread.join();
    (void)::fcntl(m_device, F_SETFL, deviceFlags);
    return m_error.load();
}

}  // namespace

int serveRequests(fuse_session* session, const LoopSettings& settings) {
    Loop loop(session, settings);
    return loop.run();
}

}  // namespace platform::fuse_backing
