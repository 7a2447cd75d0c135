#include "library/src/FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korveld {

std::optional<FileHandle> FileHandle::open(const char* path, Access access)
{
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    // O_NONBLOCK keeps a FIFO in place of the file from blocking the open;
    // it is refused below and means nothing for regular files.
    const int flags = (access == Access::Update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::nullopt;
    }
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    if (access == Access::Update && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return std::nullopt;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return std::optional<FileHandle>(std::move(file));
}

FileHandle::~FileHandle()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::optional<std::uint64_t> FileHandle::size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileHandle::readAt(void* data, std::size_t count, std::uint64_t offset) const
{
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(m_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool FileHandle::writeAt(const void* data, std::size_t count, std::uint64_t offset) const
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(m_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FileHandle::resize(std::uint64_t length) const
{
    int rc = 0;
    do {
        rc = ::ftruncate(m_fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool FileHandle::extendTo(std::uint64_t length) const
{
    const auto current = size();
    if (!current) {
        return false;
    }
    if (length <= *current) {
        return true;
    }
    int rc = 0;
    do {
        rc = ::fallocate(m_fd, 0, static_cast<off_t>(*current), static_cast<off_t>(length - *current));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        return resize(length);
    }
    return false;
}

bool FileHandle::close()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace korveld
