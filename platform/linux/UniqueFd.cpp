#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <unistd.h>

namespace platform::linux_backing {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

bool UniqueFd::close() noexcept {
    if (m_fd < 0) return true;
    int fd = release();
    return ::close(fd) == 0;
}

IoResult readFullAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    IoResult result;
    auto* p = static_cast<unsigned char*>(buffer);
    while (result.bytes < size) {
        ssize_t n = ::pread(fd, p + result.bytes, size - result.bytes,
                            static_cast<off_t>(offset + result.bytes));
        if (n < 0) {
            int saved = errno;
            if (saved == EINTR) continue;
            result.error = saved;
            break;
        }
        if (n == 0) break;  // end of file
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

IoResult writeFullAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    IoResult result;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (result.bytes < size) {
        ssize_t n = ::pwrite(fd, p + result.bytes, size - result.bytes,
                             static_cast<off_t>(offset + result.bytes));
        if (n < 0) {
            int saved = errno;
            if (saved == EINTR) continue;
            result.error = saved;
            break;
        }
        if (n == 0) {  // no progress: treat as a full device rather than spin
            result.error = ENOSPC;
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace platform::linux_backing
