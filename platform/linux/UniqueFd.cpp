/*
 * Hands an owned descriptor over or closes it, with -1 standing for none.
 */
#include "platform/linux/UniqueFd.h"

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
    // Given up first: Linux frees the number even when close() fails.
    int fd = release();
    return ::close(fd) == 0;
}

}  // namespace platform::linux_backing
