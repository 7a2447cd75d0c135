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
    // regular file, or cannot be opened with the access asked for.
    [[nodiscard]] static std::optional<FileHandle> open(const char* path, Access access);

    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle();

    [[nodiscard]] std::optional<std::uint64_t> size() const;
    // Reads up to `count` bytes at `offset`, retrying on interruptions and
    // short transfers. Fewer bytes mean the file ended or a read failed.
    [[nodiscard]] std::size_t readAt(void* data, std::size_t count, std::uint64_t offset) const;
    // Writes all `count` bytes at `offset`; false when any of them failed
    // (a prefix may have been written).
    [[nodiscard]] bool writeAt(const void* data, std::size_t count, std::uint64_t offset) const;
    // Sets the length; new bytes read as zero.
    [[nodiscard]] bool resize(std::uint64_t length) const;
    // Makes a file that is shorter at least `length` bytes long, with the
    // new bytes (zero) given disk space now, so that a full disk shows here,
    // before anything was changed, and not in a write later. Where the file
    // system cannot give space ahead, only the length is set.
    [[nodiscard]] bool extendTo(std::uint64_t length) const;
    // Closes now; false when the system reports a failure (a delayed write
    // error, for example).
    [[nodiscard]] bool close();

private:
    explicit FileHandle(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace korveld
