#include "platform/fuse/ReadAhead.h"

#include "platform/fuse/AllSignalsBlocked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

namespace platform::fuse_backing {

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

off_t ReadAhead::deviceReadAhead(dev_t device) {
    const std::string name = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // A whole disk, a partition (its disk's), a device without a block
    // device (a network or virtual file system's).
    for (const std::string& path : {"/sys/dev/block/" + name + "/bdi/read_ahead_kb",
                                    "/sys/dev/block/" + name + "/../bdi/read_ahead_kb",
                                    "/sys/class/bdi/" + name + "/read_ahead_kb"}) {
        std::ifstream file(path);
        long long kib = 0;
        if (file >> kib && kib > 0) return static_cast<off_t>(kib) << 10;
    }
    return 128 << 10;
}

void ReadAhead::adviseWillNeed(int fd, off_t offset, off_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    // By device, as first looked up: the read-ahead an administrator sets
    // later is seen by the mount's next start.
    static std::mutex known;
    static std::unordered_map<dev_t, off_t> pieces;
    off_t piece = 0;
    {
        std::lock_guard lock(known);
        auto [at, fresh] = pieces.try_emplace(st.st_dev, 0);
        if (fresh) at->second = deviceReadAhead(st.st_dev);
        piece = at->second;
    }
    for (off_t done = 0; done < length; done += piece)
        if (::posix_fadvise(fd, offset + done, std::min(piece, length - done), POSIX_FADV_WILLNEED) != 0) return;
}

void ReadAhead::read(int fd, off_t offset, std::size_t length) {
    if (fd < 0 || length < m_settings.smallest) return;
    const off_t end = offset + static_cast<off_t>(length);
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    std::vector<Stream>& streams = m_opens[fd];
    ++m_clock;
    // The stream this read goes on with: the kernel's requests of one reader
    // may be answered out of their order, so one that starts within twice
    // its length of where a stream ends belongs to it.
    const off_t slack = 2 * static_cast<off_t>(length);
    const auto continued = std::find_if(streams.begin(), streams.end(), [&](const Stream& stream) {
        return offset >= stream.end - slack && offset <= stream.end + slack;
    });
    if (continued == streams.end()) {
        Stream fresh{end, end, m_clock};
        if (streams.size() < kStreamsPerOpen)
            streams.push_back(fresh);
        else
            *std::min_element(streams.begin(), streams.end(),
                              [](const Stream& a, const Stream& b) { return a.used < b.used; }) = fresh;
        return;
    }
    Stream& stream = *continued;
    stream.used = m_clock;
    stream.end = std::max(stream.end, end);
    const off_t half = m_settings.window / 2;
    if (stream.asked - stream.end >= half) return;
    const off_t from = std::max(stream.asked, stream.end);
    stream.asked = from + half;
    // A full queue drops the ask: SOURCE's own read-ahead still follows.
    if (m_queue.size() >= kMostQueued) return;
    m_queue.push_back({fd, from, half});
    if (m_queue.size() > m_idle && m_threads.size() < m_settings.threads) {
        const AllSignalsBlocked blocked;
        try {
            m_threads.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // No thread now: the ones there ask, or the next read tries again.
        }
    }
    m_wake.notify_one();
}

void ReadAhead::closing(int fd) {
    std::unique_lock lock(m_mutex);
    m_opens.erase(fd);
    std::erase_if(m_queue, [&](const Ask& ask) { return ask.fd == fd; });
    m_done.wait(lock, [&] { return std::find(m_asking.begin(), m_asking.end(), fd) == m_asking.end(); });
}

void ReadAhead::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_stopping) return;
        const Ask ask = m_queue.front();
        m_queue.pop_front();
        m_asking.push_back(ask.fd);
        lock.unlock();
        m_advise(ask.fd, ask.offset, ask.length);
        lock.lock();
        m_asking.erase(std::find(m_asking.begin(), m_asking.end(), ask.fd));
        m_done.notify_all();
    }
}

}  // namespace platform::fuse_backing
