#pragma once
// What the mount's caches know a file of SOURCE by: its device and inode,
// and whether a version of it (its time stamps) has settled.
//
// A file changed a moment ago may change again within the same tick of its
// time stamps, unseen, so a cache keeps only what it learnt of a file whose
// last change lies more than one tick before: file systems with sub-second
// stamps take them from the kernel's coarse clock (a few milliseconds a
// tick); a stamp of whole seconds may come from one that keeps seconds or
// two (FAT). A change time in the future (another machine's clock) never
// settles.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

namespace platform::fuse_backing {

struct SourceFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const SourceFileId&) const = default;

    static SourceFileId of(const struct stat& st) { return SourceFileId{st.st_dev, st.st_ino}; }

    struct Hash {
        std::size_t operator()(const SourceFileId& id) const noexcept {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                                              static_cast<std::uint64_t>(id.device));
        }
    };
};

inline constexpr std::int64_t kSettledFineNanoseconds = 100'000'000;
inline constexpr std::int64_t kSettledCoarseNanoseconds = 3'000'000'000;

inline std::int64_t nanosecondsOf(const struct timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

inline bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the version `st` describes had settled at the wall-clock time `at`.
inline bool settledAt(const struct stat& st, const struct timespec& at) {
    const bool fineStamps = st.st_ctim.tv_nsec != 0 && st.st_mtim.tv_nsec != 0;
    const std::int64_t tick = fineStamps ? kSettledFineNanoseconds : kSettledCoarseNanoseconds;
    return std::max(nanosecondsOf(st.st_ctim), nanosecondsOf(st.st_mtim)) <= nanosecondsOf(at) - tick;
}

}  // namespace platform::fuse_backing
