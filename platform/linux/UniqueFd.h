#pragma once
// An owned file descriptor and the positional I/O loops that every backing
// needs: reads and writes at 64-bit offsets that retry on EINTR and on short
// transfers, and report errno as a value.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform::linux_backing {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { int fd = m_fd; m_fd = -1; return fd; }
    void reset(int fd = -1) noexcept;
    // Closes now and reports whether close() succeeded (it can report a
    // delayed write error); errno is left as close() set it.
    bool close() noexcept;

private:
    int m_fd = -1;
};

// The outcome of a transfer: the bytes moved, and errno when it stopped early
// for a reason other than the end of the file.
struct IoResult {
    std::size_t bytes = 0;
    int error = 0;
    bool ok() const noexcept { return error == 0; }
};

// Reads up to `size` bytes at `offset`, looping until that many arrived, the
// file ended (bytes < size, error 0) or an error occurred.
IoResult readFullAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept;
// Writes all `size` bytes at `offset`; a short count comes with its errno
// (ENOSPC for a full disk).
IoResult writeFullAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) noexcept;

}  // namespace platform::linux_backing
