#include "library/src/FileHandle.h"

#include "platform/linux/PositionalIo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korveld {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kPage = 4096;
// Only small files are trusted to own their last block outright: they have no
// separate extent blocks that would count in st_blocks.
constexpr std::uint64_t kSmallFile = 1u << 20;

std::uint64_t roundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The end of the space the file owns for sure: a small file whose blocks
// cover its length rounded up to a page has no holes, so its last block is
// its own up to the next sector boundary at least; otherwise only its length
// is known to be backed.
std::uint64_t allocatedEndOf(const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto owned = static_cast<std::uint64_t>(st.st_blocks) * kSector;
    if (size > 0 && size <= kSmallFile && owned >= roundUp(size, kPage)) {
        return roundUp(size, kSector);
    }
    return size;
}

}  // namespace

std::optional<FileHandle> FileHandle::open(const char* path, Access access) {
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    // O_NONBLOCK keeps a FIFO in place of the file from blocking the open;
    // it is refused below. For the regular files that remain the flag means
    // nothing (Linux ignores it for them), so it stays set. O_NOFOLLOW: a
    // symbolic link at the name is not the file that was named.
    const int flags = (access == Access::Update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::nullopt;
    }
    return checked(fd, access);
}

std::optional<FileHandle> FileHandle::adopt(int fd, Access access) {
    if (fd < 0) {
        return std::nullopt;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || (access == Access::Update && (status & O_ACCMODE) != O_RDWR) ||
        (access == Access::Read && (status & O_ACCMODE) == O_WRONLY)) {
        return std::nullopt;
    }
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return std::nullopt;
    }
    return checked(own, access);
}

std::optional<FileHandle> FileHandle::checked(int fd, Access access) {
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return std::nullopt;
    }
    if (access == Access::Update && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return std::nullopt;
    }
    file.m_size = static_cast<std::uint64_t>(st.st_size);
    file.m_allocatedEnd = allocatedEndOf(st);
    return std::optional<FileHandle>(std::move(file));
}

FileHandle::~FileHandle() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::size_t FileHandle::readAt(void* data, std::size_t count, std::uint64_t offset) const {
    return platform::linux_backing::readFullAt(m_fd, data, count, offset).bytes;
}

bool FileHandle::writeAt(const void* data, std::size_t count, std::uint64_t offset) {
    const std::size_t done = platform::linux_backing::writeFullAt(m_fd, data, count, offset).bytes;
    m_size = std::max(m_size, offset + done);
    return done == count;
}

bool FileHandle::resize(std::uint64_t length) {
    int rc = 0;
    do {
        rc = ::ftruncate(m_fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    m_size = length;
    m_allocatedEnd = std::min(m_allocatedEnd, length);
    return true;
}

bool FileHandle::reserveTo(std::uint64_t length) {
    if (length <= m_size || length <= m_allocatedEnd) {
        return true;
    }
    int rc = 0;
    do {
        rc = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_size), static_cast<off_t>(length - m_size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        m_allocatedEnd = length;
        return true;
    }
    // A file system that cannot give space ahead finds it at the writes.
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

bool FileHandle::close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace korveld
