#include "platform/fuse/KeptListings.h"

#include "platform/fuse/HeaderCache.h"

#include <algorithm>

namespace platform::fuse_backing {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool KeptListings::mayKeep(const struct stat& st, Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_directories.find(Id{st.st_dev, st.st_ino});
    if (it == m_directories.end()) return false;
    const Entry& entry = it->second;
    return entry.size == st.st_size && sameTime(entry.modified, st.st_mtim) && sameTime(entry.changed, st.st_ctim) &&
           now - entry.listedAt < m_freshFor;
}

void KeptListings::listed(const struct stat& st, Clock::time_point began, const struct timespec& wallBegan) {
    const bool fine = st.st_ctim.tv_nsec != 0 && st.st_mtim.tv_nsec != 0;
    const std::int64_t settled =
        fine ? HeaderCache::kSettledFineNanoseconds : HeaderCache::kSettledCoarseNanoseconds;
    const bool settledBefore =
        nanoseconds(wallBegan) - std::max(nanoseconds(st.st_ctim), nanoseconds(st.st_mtim)) > settled;
    std::lock_guard lock(m_mutex);
    const Id id{st.st_dev, st.st_ino};
    if (!settledBefore) {
        m_directories.erase(id);
        return;
    }
    if (m_directories.size() >= kMaxDirectories) m_directories.clear();
    m_directories[id] = Entry{st.st_size, st.st_mtim, st.st_ctim, began};
}

}  // namespace platform::fuse_backing
