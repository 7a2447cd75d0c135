/*
 * Maps device and inode to a file's first bytes. A caller tries find, and on a miss reads the file
 * and passes store the same stat. An outdated entry stays, unmatched, until store replaces it or
 * clears the map.
 */
#include "platform/fuse/HeaderCache.h"

#include <algorithm>
#include <cstring>

namespace platform::fuse_backing {

bool HeaderCache::sameVersion(const Entry& entry, const struct stat& st) {
    return entry.size == st.st_size && sameTime(entry.modified, st.st_mtim) && sameTime(entry.changed, st.st_ctim);
}

bool HeaderCache::find(const struct stat& st, std::uint8_t* out, std::size_t count, std::size_t& got) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(Id{st.st_dev, st.st_ino});
    if (it == m_entries.end() || !sameVersion(it->second, st)) return false;
    // A file that ended early still hits: 10 bytes kept and 64 asked for give got = 10.
    got = std::min<std::size_t>(count, it->second.count);
    std::memcpy(out, it->second.bytes.data(), got);
    return true;
}

void HeaderCache::store(const struct stat& st, const std::uint8_t* bytes, std::size_t got,
                        const struct timespec& now) {
    // A file changed a moment ago is read afresh until it has settled.
    if (!settledAt(st, now)) return;
    Entry entry{};
    entry.size = st.st_size;
    entry.modified = st.st_mtim;
    entry.changed = st.st_ctim;
    // The narrowing loses nothing while kBytes is at most 255.
    entry.count = static_cast<std::uint8_t>(std::min(got, kBytes));
    std::memcpy(entry.bytes.data(), bytes, entry.count);
    std::lock_guard lock(m_mutex);
    // A full map is emptied even when this file already has an entry.
    if (m_entries.size() >= kMaxEntries) m_entries.clear();
    m_entries.insert_or_assign(Id{st.st_dev, st.st_ino}, entry);
}

std::size_t HeaderCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace platform::fuse_backing
