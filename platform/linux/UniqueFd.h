#pragma once
// An owned file descriptor, and with it the positional I/O loops that every
// backing needs (PositionalIo.h): reads and writes at 64-bit offsets that
// retry on EINTR and on short transfers, and report errno as a value.

#include "platform/linux/PositionalIo.h"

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

}  // namespace platform::linux_backing
