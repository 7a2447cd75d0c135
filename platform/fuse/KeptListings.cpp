/*
 * Keeps one record per directory: listed() replaces or erases it, mayKeep() only compares it with
 * the caller's stat, so an expired record stays until then.
 */
#include "platform/fuse/KeptListings.h"

#include <algorithm>

namespace platform::fuse_backing {

bool KeptListings::mayKeep(const struct stat& st, Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_directories.find(Id{st.st_dev, st.st_ino});
    if (it == m_directories.end()) return false;
    const Entry& entry = it->second;
    // The age counts from the listing's start; with 800 ms, a record exactly 800 ms old is
    // refused.
    return entry.size == st.st_size && sameTime(entry.modified, st.st_mtim) && sameTime(entry.changed, st.st_ctim) &&
           now - entry.listedAt < m_freshFor;
}

void KeptListings::listed(const struct stat& st, Clock::time_point began, const struct timespec& wallBegan) {
    const bool settledBefore = settledAt(st, wallBegan);
    std::lock_guard lock(m_mutex);
    const Id id{st.st_dev, st.st_ino};
    // An unsettled listing also forgets the earlier one, so mayKeep() refuses until a settled
    // listing.
    if (!settledBefore) {
        m_directories.erase(id);
        return;
    }
    // At 65536 records even a known directory's update empties the map first.
    if (m_directories.size() >= kMaxDirectories) m_directories.clear();
    m_directories[id] = Entry{st.st_size, st.st_mtim, st.st_ctim, began};
}

}  // namespace platform::fuse_backing
