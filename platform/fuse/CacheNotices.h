#pragma once
// The notices by which the mount has the kernel drop a file's cached pages,
// sent by a thread of their own. The kernel performs such a notice at once,
// and it waits for every page of the file that is being read or written:
// a read waiting for the mount itself (behind the driver, which a lease
// break can hold for long) would hold a request thread that sent it, and
// with all of them held, or the mount ending meanwhile, nothing would ever
// answer that read. So no request thread sends one: it hands the file over
// and waits a bounded time at most.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::fuse_backing {

class CacheNotices {
public:
    // `drop` sends the notice for the file at a mount path.
    explicit CacheNotices(std::function<void(const std::string&)> drop) : m_drop(std::move(drop)) {}
    CacheNotices(const CacheNotices&) = delete;
    CacheNotices& operator=(const CacheNotices&) = delete;
    ~CacheNotices() { stop({}); }

    // Has the file's pages dropped and waits until they are, or `limit`
    // has passed; true when they were.
    bool dropAndWait(const std::string& path, std::chrono::milliseconds limit);
    // Has the file's pages dropped, without waiting.
    void drop(const std::string& path);
    // Ends the thread. When a notice is still under way, `unblock` is called
    // first (it aborts the mount's connection, which ends every wait of the
    // kernel's), so that the thread can end at all.
    void stop(const std::function<void()>& unblock);

private:
    void run();

    const std::function<void(const std::string&)> m_drop;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::pair<std::uint64_t, std::string>> m_queue;
    std::uint64_t m_queued = 0;    // numbers of the notices handed over
    std::uint64_t m_finished = 0;  // all up to this one are sent
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace platform::fuse_backing
