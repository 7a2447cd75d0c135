#pragma once
// The library's view of one file for the length of one call: opened by path,
// read and written at 64-bit offsets, closed when the handle goes.
//
// Only regular files are opened. A file opened for update must grant write
// permission in its mode: results then do not depend on whether the caller
// is root, who could write to it anyway.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korveld {

enum class Access : std::uint8_t { Read, Update };

class FileHandle {
public:
    // Nothing when the path is null or empty, the file is missing, is not a
    // regular file (a symbolic link at the path's last component is never
    // followed), or cannot be opened with the access asked for.
    [[nodiscard]] static std::optional<FileHandle> open(const char* path, Access access);
    // A handle of its own (a duplicate) on a descriptor the caller opened;
    // nothing under the same conditions as open(), or when the descriptor
    // was not opened for the access asked for. The caller's descriptor stays
    // open and the caller's.
    [[nodiscard]] static std::optional<FileHandle> adopt(int fd, Access access);

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept
        : m_fd(other.m_fd), m_size(other.m_size), m_allocatedEnd(other.m_allocatedEnd)
    {
        other.m_fd = -1;
    }
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle();

    // The length as opened, kept up to date by this handle's own writes and
    // length changes (no other party changes the file within one call).
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    // Reads up to `count` bytes at `offset`, retrying on interruptions and
    // short transfers. Fewer bytes mean the file ended or a read failed.
    [[nodiscard]] std::size_t readAt(void* data, std::size_t count, std::uint64_t offset) const;
    // Writes all `count` bytes at `offset`; false when any of them failed
    // (a prefix may have been written).
    [[nodiscard]] bool writeAt(const void* data, std::size_t count, std::uint64_t offset);
    // Sets the length; new bytes read as zero.
    [[nodiscard]] bool resize(std::uint64_t length);
    // Gives the file disk space for `length` bytes now, so that a full disk
    // shows here, before anything was changed, and not in a write later; the
    // length itself is set by the writes that follow. Space the file already
    // owns (the rest of its last block) is not asked for again. Where the
    // file system cannot give space ahead, nothing is done.
    [[nodiscard]] bool reserveTo(std::uint64_t length);
    // Closes now; false when the system reports a failure (a delayed write
    // error, for example).
    [[nodiscard]] bool close();

private:
    explicit FileHandle(int fd) : m_fd(fd) {}
    // Takes the descriptor; nothing when it is not a file fit for `access`.
    [[nodiscard]] static std::optional<FileHandle> checked(int fd, Access access);
    int m_fd = -1;
    std::uint64_t m_size = 0;
    // Where the disk space known to be the file's own ends: the end of its
    // last block when the file has no holes, else its length.
    std::uint64_t m_allocatedEnd = 0;
};

}  // namespace korveld
