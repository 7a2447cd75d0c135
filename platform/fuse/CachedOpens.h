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
// Thread-safe: one internal lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fuse_backing {

class CachedOpens {
public:
    enum class View : std::uint8_t {
        Served,  // decrypted, a header shorter
        Stored,  // as SOURCE holds it
    };

    // A stored file: device and inode in SOURCE.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileId&) const = default;
    };

    enum class Admission : std::uint8_t {
        Refused,  // another admitted open sees the file the other way
        First,    // admitted, the first of its view: what the cache holds may be stale
        Joined,   // admitted beside others of the same view, which keep the cache right
    };

    // Admits an open of `file` at `mountPath` (as the mount names it, "/a/b")
    // seen with `view`, or refuses it.
    [[nodiscard]] Admission admit(const FileId& file, View view, const std::string& mountPath);
    // An admitted open of `file` has ended.
    void release(const FileId& file, View view);
    // The mount path of `file` while it has admitted opens, else empty.
    [[nodiscard]] std::string cachedPath(const FileId& file) const;
    // The mount paths of every file with admitted opens.
    [[nodiscard]] std::vector<std::string> cachedPaths() const;
    // A rename: `from` and what lies below it are now at `to` (and the other
    // way round as well when the two were exchanged).
    void renamed(std::string_view from, std::string_view to, bool exchanged);

private:
    struct IdHash {
        std::size_t operator()(const FileId& id) const noexcept {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                                              static_cast<std::uint64_t>(id.device));
        }
    };
    struct Entry {
        std::uint32_t served = 0;  // admitted opens of each view
        std::uint32_t stored = 0;
        std::string path;          // the latest admitted open's, kept up with renames
    };

    mutable std::mutex m_mutex;  // guards m_files
    std::unordered_map<FileId, Entry, IdHash> m_files;
};

}  // namespace platform::fuse_backing
