#include "platform/fuse/HeaderCache.h"

#include <algorithm>
#include <cstring>

namespace platform::fuse_backing {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool HeaderCache::sameVersion(const Entry& entry, const struct stat& st) {
    return entry.size == st.st_size && sameTime(entry.modified, st.st_mtim) && sameTime(entry.changed, st.st_ctim);
}

bool HeaderCache::find(const struct stat& st, std::uint8_t* out, std::size_t count, std::size_t& got) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(Id{st.st_dev, st.st_ino});
    if (it == m_entries.end() || !sameVersion(it->second, st)) return false;
    got = std::min<std::size_t>(count, it->second.count);
    std::memcpy(out, it->second.bytes.data(), got);
    return true;
}

void HeaderCache::store(const struct stat& st, const std::uint8_t* bytes, std::size_t got,
                        const struct timespec& now) {
    // A file changed a moment ago may change again within the same tick of
    // its time stamps, unseen; it is read afresh until it has settled. A
    // change time in the future (another machine's clock) never settles.
    const bool fineStamps = st.st_ctim.tv_nsec != 0 && st.st_mtim.tv_nsec != 0;
    const std::int64_t settled = fineStamps ? kSettledFineNanoseconds : kSettledCoarseNanoseconds;
    const std::int64_t at = nanoseconds(now);
    if (nanoseconds(st.st_ctim) > at - settled || nanoseconds(st.st_mtim) > at - settled) return;
    Entry entry{};
    entry.size = st.st_size;
    entry.modified = st.st_mtim;
    entry.changed = st.st_ctim;
    entry.count = static_cast<std::uint8_t>(std::min(got, kBytes));
    std::memcpy(entry.bytes.data(), bytes, entry.count);
    std::lock_guard lock(m_mutex);
    if (m_entries.size() >= kMaxEntries) m_entries.clear();
    m_entries.insert_or_assign(Id{st.st_dev, st.st_ino}, entry);
}

std::size_t HeaderCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace platform::fuse_backing
