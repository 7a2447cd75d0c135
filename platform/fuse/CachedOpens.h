#pragma once
// The opens of a mount that read and write through the kernel's page cache,
// by the stored file they are on.
//
// The kernel keeps one page cache per file, while a served file reads as
// its plain bytes to one open and as its stored bytes (header and cipher) to
// another: an exempt process's, or one made while the service was off. The
// two must never share cached pages, or a mapping of the plain bytes could
// be filled with stored ones and written back as plain data. So an open is
// admitted to the page cache only while no admitted open of the same file
// sees it the other way; the others go without the cache (direct_io), and
// what they write makes the mount drop the file's cached pages.
//
// The first open of a view drops what the cache holds, unless the file's
// pages are known to be of that view and current: the last open of that
// view ended with the file in the version it still has (device and inode,
// size, change and modification times, settled as in HeaderCache), and no
// open without the cache and no change of the driver's view came between.
//
// Thread-safe: one internal lock.

#include "platform/fuse/SourceFileVersion.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::fuse_backing {

class CachedOpens {
public:
    enum class View : std::uint8_t {
        Served,  // decrypted, a header shorter
        Stored,  // as SOURCE holds it
    };

    // A stored file: device and inode in SOURCE.
    using FileId = SourceFileId;

    enum class Admission : std::uint8_t {
        Refused,    // another admitted open sees the file the other way
        First,      // admitted, the first of its view: what the cache holds may be stale
        FirstKept,  // admitted, the first of its view, and the cache holds this version of it
        Joined,     // admitted beside others of the same view, which keep the cache right
    };

    // Admits an open of the file `st` describes (now) at `mountPath` (as the
    // mount names it, "/a/b") seen with `view`, or refuses it.
    [[nodiscard]] Admission admit(const struct stat& st, View view, const std::string& mountPath);
    // An admitted open of `file` has ended; `st` describes the file then
    // (nullptr when unknown), at the wall-clock time `now`.
    void release(const FileId& file, View view, const struct stat* st, const struct timespec& now);
    // An open of `file` without the cache has begun or ended: while one is
    // there it may fill the cache with its own view (a private mapping), and
    // what the cache holds of the file is no longer known.
    void beginUncached(const FileId& file);
    void endUncached(const FileId& file);
    // What the cache holds of `file` is no longer known: it was changed
    // beside the cache.
    void forget(const FileId& file);
    // ... of every file: the driver's view has changed.
    void forgetAll();
    // The mount path of `file` while it has admitted opens, else empty.
    [[nodiscard]] std::string cachedPath(const FileId& file) const;
    // The mount paths of every file with admitted opens.
    [[nodiscard]] std::vector<std::string> cachedPaths() const;
    // A rename: `from` and what lies below it are now at `to` (and the other
    // way round as well when the two were exchanged).
    void renamed(std::string_view from, std::string_view to, bool exchanged);

    // The opens of a file of several names, each by the name it was opened
    // by (the kernel keeps a page cache and attributes for each name, which
    // a write through another never reaches). `open` is the open's own
    // number, its name `mountPath`; every open so named is also counted by
    // admit or beginUncached, and ends with removeName before release or
    // endUncached.
    void addName(const FileId& file, std::uint32_t open, const std::string& mountPath);
    void removeName(const FileId& file, std::uint32_t open);
    // The names of the file's other opens that differ from `open`'s own,
    // each once.
    [[nodiscard]] std::vector<std::string> otherNames(const FileId& file, std::uint32_t open) const;

private:
    using IdHash = SourceFileId::Hash;
    struct Entry {
        std::uint32_t served = 0;  // admitted opens of each view
        std::uint32_t stored = 0;
        std::uint32_t uncached = 0;  // opens without the cache
        std::string path;          // the latest admitted open's, kept up with renames
        // Opens by name of a file of several names (addName), kept up with
        // renames.
        std::vector<std::pair<std::uint32_t, std::string>> names;
        bool unused() const { return served == 0 && stored == 0 && uncached == 0 && names.empty(); }
    };

    // The version of a file whose last cached open has ended, and its view.
    struct Kept {
        View view;
        off_t size;
        struct timespec modified;
        struct timespec changed;
    };
    static constexpr std::size_t kMaxKept = 1 << 16;

    mutable std::mutex m_mutex;  // guards m_files and m_kept
    std::unordered_map<FileId, Entry, IdHash> m_files;
    std::unordered_map<FileId, Kept, IdHash> m_kept;
};

}  // namespace platform::fuse_backing
