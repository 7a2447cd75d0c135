/*
 * Callers queue numbered paths under the mutex, and one worker thread, started by the first
 * request, takes them in order and sends each with the mutex released. Since numbers finish in
 * ascending order, a single counter tells every waiter whether its own notice is done.
 */
#include "platform/fuse/CacheNotices.h"

#include "platform/fuse/AllSignalsBlocked.h"

namespace platform::fuse_backing {

bool CacheNotices::dropAndWait(const std::string& path, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) return false;
    const std::uint64_t number = ++m_queued;
    m_queue.emplace_back(number, path);
    if (!m_thread.joinable()) {
        const AllSignalsBlocked blocked;
        m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
    // With a limit of zero this only tests the counter, which is how drop returns at once.
    return m_done.wait_for(lock, limit, [&] { return m_finished >= number; });
}

void CacheNotices::drop(const std::string& path) { (void)dropAndWait(path, std::chrono::milliseconds(0)); }

void CacheNotices::stop(const std::function<void()>& unblock) {
    {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable()) return;
        m_stopping = true;
        m_queue.clear();
        m_wake.notify_one();
        // unblock runs with m_mutex held, so it must not call back into this object.
        if (m_busy && !m_done.wait_for(lock, std::chrono::milliseconds(200), [&] { return !m_busy; }) && unblock)
            unblock();
    }
    m_thread.join();
}

void CacheNotices::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_stopping) return;
        const auto [number, path] = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        // Unlocked, so a notice that hangs delays neither new requests nor stop.
        m_drop(path);
        lock.lock();
        m_busy = false;
        m_finished = number;
        m_done.notify_all();
    }
}

}  // namespace platform::fuse_backing
