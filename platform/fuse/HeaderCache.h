#pragma once
// The first bytes of the files that stat has read, so that a listing does not
// open and read every file each time it is shown. An entry belongs to one
// version of one file: device and inode, size, and modification and change
// times. Any write or metadata change made since gives the file a later
// change time, so a stale entry is never matched; the one exception, a
// change within the same tick of the file system's clock, is ruled out by
// keeping only files whose change time lies well in the past (the settling
// times below).
//
// Thread-safe: one internal lock, never held while a file is read.

#include "platform/fuse/SourceFileVersion.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "library/include/korveld.h"

namespace platform::fuse_backing {

class HeaderCache {
public:
    // What a stat needs of a file: its header.
    static constexpr std::size_t kBytes = KORVELD_HEADER_SIZE;
    // How long ago a file must have changed for its entry to be kept
    // (SourceFileVersion.h).
    static constexpr std::int64_t kSettledFineNanoseconds = platform::fuse_backing::kSettledFineNanoseconds;
    static constexpr std::int64_t kSettledCoarseNanoseconds = platform::fuse_backing::kSettledCoarseNanoseconds;
    // Beyond this many entries the cache starts afresh.
    static constexpr std::size_t kMaxEntries = 1 << 17;

    // Copies the cached first bytes of the file `st` describes into `out`
    // (at most `count`, at most kBytes) and sets `got`; false when there is
    // no entry for this version of the file.
    [[nodiscard]] bool find(const struct stat& st, std::uint8_t* out, std::size_t count, std::size_t& got) const;
    // Keeps the first bytes read from the file after `st` was taken. `now` is
    // the wall-clock time of the read. Fewer than kBytes means the file ended
    // (or could not be read) there.
    void store(const struct stat& st, const std::uint8_t* bytes, std::size_t got, const struct timespec& now);
    [[nodiscard]] std::size_t size() const;

private:
    using Id = SourceFileId;
    using IdHash = SourceFileId::Hash;
    struct Entry {
        off_t size;
        struct timespec modified;
        struct timespec changed;
        std::uint8_t count;
        std::array<std::uint8_t, kBytes> bytes;
    };

    static bool sameVersion(const Entry& entry, const struct stat& st);

    mutable std::mutex m_mutex;  // guards m_entries
    std::unordered_map<Id, Entry, IdHash> m_entries;
};

}  // namespace platform::fuse_backing
