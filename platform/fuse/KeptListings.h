#pragma once
// The directories the mount listed a moment ago with every entry's
// attributes (readdirplus), so that a listing repeated at once can go
// without them: the kernel still holds what came with the last one, and
// working them out again (a stat and the driver's decision for every entry)
// is most of what a listing costs. A directory counts as listed only in the
// version the mount listed (device and inode, size, change and modification
// times: an entry added, removed or renamed changes them) and only for a
// moment after it, less than the kernel keeps attributes. A change within
// the same tick of the file system's clock is ruled out as in HeaderCache:
// only a directory that changed well before the listing counts.
//
// Thread-safe: one internal lock.

#include "platform/fuse/SourceFileVersion.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace platform::fuse_backing {

class KeptListings {
public:
    using Clock = std::chrono::steady_clock;
    // Beyond this many directories the record starts afresh.
    static constexpr std::size_t kMaxDirectories = 1 << 16;

    // `freshFor`: how long after a listing the kernel surely still holds
    // the attributes that came with it.
    explicit KeptListings(Clock::duration freshFor) : m_freshFor(freshFor) {}

    // Whether the directory `st` describes was listed in this version less
    // than `freshFor` before `now`.
    [[nodiscard]] bool mayKeep(const struct stat& st, Clock::time_point now) const;
    // The mount listed the directory `st` describes (taken when the listing
    // began, at `began` and the wall-clock time `wallBegan`) to its end, with
    // every entry's attributes.
    void listed(const struct stat& st, Clock::time_point began, const struct timespec& wallBegan);

private:
    using Id = SourceFileId;
    using IdHash = SourceFileId::Hash;
    struct Entry {
        off_t size;
        struct timespec modified;
        struct timespec changed;
        Clock::time_point listedAt;
    };

    const Clock::duration m_freshFor;
    mutable std::mutex m_mutex;  // guards m_directories
    std::unordered_map<Id, Entry, IdHash> m_directories;
};

}  // namespace platform::fuse_backing
