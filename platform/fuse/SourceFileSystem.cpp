#include "platform/fuse/SourceFileSystem.h"

#include "platform/fuse/CallerCredentials.h"
#include "platform/fuse/RequestLoop.h"
#include "platform/fuse/SourceName.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform::fuse_backing {

namespace {

int finish(FileRequest& request, int error) {
    request.error = static_cast<std::uint16_t>(error);
    return error;
}

std::string relativePath(const ParsedPath* path) {
    if (path == nullptr || path->elements.empty()) return ".";
    std::string out;
    for (const std::string& element : path->elements) {
        if (!out.empty()) out.push_back('/');
        out += element;
    }
    return out;
}

int descriptorOf(const FileRequest& request) { return static_cast<int>(request.fileHandle); }

}  // namespace

SourceFileSystem::~SourceFileSystem() {
    if (m_sourceFd >= 0) ::close(m_sourceFd);
}

int SourceFileSystem::open(FileRequest& request) {
    const std::string path = relativePath(request.parsedPath);
    const SourceName name(m_sourceFd, path.c_str());
    if (name.error() != 0) return finish(request, name.error());
    const int access = request.flags & kAccessModeMask;
    const int base = access | (request.openFlags & ~(O_ACCMODE | O_APPEND | O_DIRECT)) | O_CLOEXEC;
    const mode_t mode = static_cast<mode_t>(request.createMode);
    int fd = -1;
    std::uint16_t action = kActionOpenedExisting;
    if ((base & O_CREAT) && !(base & O_EXCL)) {
        // Tell a created file from an existing one: try to create it first,
        // and open what is there when that finds a file. Twice at most, for a
        // file removed in between.
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            fd = ::openat(name.dirFd(), name.name(), (base | O_EXCL) & ~O_TRUNC, mode);
            if (fd >= 0) {
                action = kActionCreated;
                break;
            }
            if (errno != EEXIST) return finish(request, errno);
            fd = ::openat(name.dirFd(), name.name(), base & ~O_CREAT, mode);
            if (fd < 0 && errno != ENOENT) return finish(request, errno);
        }
        if (fd < 0) return finish(request, ENOENT);
    } else {
        fd = ::openat(name.dirFd(), name.name(), base, mode);
        if (fd < 0) return finish(request, errno);
        if (base & O_CREAT) action = kActionCreated;
    }
    if (action == kActionOpenedExisting && (base & O_TRUNC)) action = kActionReplaced;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return finish(request, error);
    }
    request.fileHandle = static_cast<std::uint64_t>(fd);
    request.options = action;
    request.position = st.st_size;
    return finish(request, 0);
}

int SourceFileSystem::seek(FileRequest& request) {
    const int whence = request.flags == kSeekFromEnd ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(descriptorOf(request), static_cast<off_t>(request.position), whence);
    if (at < 0) return finish(request, errno);
    request.position = at;
    return finish(request, 0);
}

int SourceFileSystem::perform(FileFunction function, FileRequest& request) {
    switch (function) {
    case FileFunction::Open:
        return open(request);
    case FileFunction::Read:
        return read(request);
    case FileFunction::Write:
        return writeFile(request);
    case FileFunction::Seek:
        return seek(request);
    case FileFunction::Close:
        if (request.flags == kCloseFinal) return closeFile(request);
        {
            // close(2) of one of several handles: what it would report of
            // delayed write errors, without ending the open.
            const int copy = ::dup(descriptorOf(request));
            if (copy < 0) return finish(request, errno);
            return finish(request, ::close(copy) == 0 ? 0 : errno);
        }
    case FileFunction::Truncate:
        return truncateFile(request);
    }
    return finish(request, ENOSYS);
}

int SourceFileSystem::readFile(FileRequest& request) {
    // O_NOATIME for the one read; the descriptor is the driver's alone while
    // it reads on its own account (an open it is examining). Where the kernel
    // refuses the flag (EPERM: the file belongs to someone else), the read
    // goes ahead and moves the time, as the program's own read would.
    const int fd = descriptorOf(request);
    const int flags = ::fcntl(fd, F_GETFL);
    // Opens for writing only, and those of access mode 3 (neither reading
    // nor writing, for ioctls), take no read.
    const bool readable = flags >= 0 && ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
    if (flags >= 0 && !readable) return readThroughOwnOpen(request);
    const bool noAtime = flags >= 0 && (flags & O_NOATIME) == 0 && ::fcntl(fd, F_SETFL, flags | O_NOATIME) == 0;
    const int result = read(request);
    if (noAtime) ::fcntl(fd, F_SETFL, flags);
    return result;
}

int SourceFileSystem::readThroughOwnOpen(FileRequest& request) {
    if (request.position < 0) return finish(request, EINVAL);
    const int fd = descriptorOf(request);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return finish(request, errno);
    // Only a file's bytes: a device or a FIFO opened for writing is never
    // opened a second time for reading.
    if (!S_ISREG(st.st_mode)) return finish(request, EBADF);
    constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    const linux_backing::UniqueFd reader(reopenWithOwnRights(fd, kFlags));
    if (!reader) return finish(request, errno);
    const auto result =
        linux_backing::readFullAt(reader.get(), request.data, request.length, static_cast<std::uint64_t>(request.position));
    request.length = static_cast<std::uint32_t>(result.bytes);
    return finish(request, result.error);
}

int SourceFileSystem::read(FileRequest& request) {
    if (request.position < 0) return finish(request, EINVAL);
    const int fd = descriptorOf(request);
    // What the page cache holds is taken without waiting (a read that
    // does not wait starts the disk's reading of the rest). While the rest
    // comes from the disk, the request loop lets another thread take the
    // next requests (a short read is otherwise performed by the thread that
    // watches the device, and every other request would wait for the disk),
    // and a short read may look again for it awake for a moment.
    std::size_t cached = 0;
    if (request.length > 0) {
        bool ended = false;   // the end of the file came first
        bool refused = false;  // a read that does not wait failed otherwise than "it would wait"
        auto look = [&] {
            iovec part{request.data + cached, request.length - cached};
            const ssize_t got =
                ::preadv2(fd, &part, 1, static_cast<off_t>(request.position + static_cast<std::int64_t>(cached)),
                          RWF_NOWAIT);
            if (got > 0) cached += static_cast<std::size_t>(got);
            ended = got == 0;
            // Any other failure is the blocking read's to report (or, where
            // the file system below takes no such reads, its to do).
            refused = got < 0 && errno != EAGAIN;
            return ended || cached == request.length || refused;
        };
        (void)look();
        if (refused)
            beforeWaiting();
        else if (!ended && cached < request.length)
            awaitDisk(request.length - cached, look);
        if (ended || cached == request.length) {
            request.length = static_cast<std::uint32_t>(cached);
            return finish(request, 0);
        }
    }
    const auto result = linux_backing::readFullAt(fd, request.data + cached, request.length - cached,
                                                  static_cast<std::uint64_t>(request.position) + cached);
    request.length = static_cast<std::uint32_t>(cached + result.bytes);
    return finish(request, result.error);
}

int SourceFileSystem::writeFile(FileRequest& request) {
    if (request.position < 0) return finish(request, EINVAL);
    const auto result = linux_backing::writeFullAt(descriptorOf(request), request.data, request.length,
                                                   static_cast<std::uint64_t>(request.position));
    request.length = static_cast<std::uint32_t>(result.bytes);
    // Bytes written before a failure count as written, as write(2) reports.
    return finish(request, result.bytes ? 0 : result.error);
}

int SourceFileSystem::closeFile(FileRequest& request) {
    return finish(request, ::close(descriptorOf(request)) == 0 ? 0 : errno);
}

int SourceFileSystem::truncateFile(FileRequest& request) {
    if (request.position < 0) return finish(request, EINVAL);
    return finish(request, ::ftruncate(descriptorOf(request), static_cast<off_t>(request.position)) == 0 ? 0 : errno);
}

int SourceFileSystem::fileSize(FileRequest& request, std::int64_t& size) {
    struct stat st {};
    if (::fstat(descriptorOf(request), &st) != 0) return finish(request, errno);
    size = st.st_size;
    return finish(request, 0);
}

int SourceFileSystem::checkGrowth(FileRequest& request, std::int64_t storedSize, std::int64_t newSize) {
    if (newSize <= storedSize) return 0;
    rlimit fileLimit{};
    if (::getrlimit(RLIMIT_FSIZE, &fileLimit) == 0 && fileLimit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(newSize) > fileLimit.rlim_cur)
        return EFBIG;
    // The kernel refuses a position beyond the largest file its file system
    // can hold (EINVAL); the descriptor's own position is put back, though
    // every read and write here names its position.
    const int fd = descriptorOf(request);
    const off_t was = ::lseek(fd, 0, SEEK_CUR);
    const off_t at = ::lseek(fd, static_cast<off_t>(newSize), SEEK_SET);
    const int seekError = errno;
    if (was >= 0) ::lseek(fd, was, SEEK_SET);
    if (at < 0) return seekError == EINVAL ? EFBIG : seekError;
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) return 0;  // unknown: the writes will tell
    const auto blocks = static_cast<unsigned long long>(::geteuid() == 0 ? space.f_bfree : space.f_bavail);
    const auto blockSize = static_cast<unsigned long long>(space.f_frsize ? space.f_frsize : space.f_bsize);
    const auto needed = static_cast<unsigned long long>(newSize - storedSize);
    if (blockSize != 0 && needed / blockSize >= blocks) return ENOSPC;
    return 0;
}

int SourceFileSystem::openToReadStart(int dirFd, const char* name) {
    constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    if (!CallerCredentials::actingAsCaller()) {
        // The daemon's own request (or one of its own user's): one open.
        const int fd = ::openat(dirFd, name, kFlags | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        return ::openat(dirFd, name, kFlags | O_CLOEXEC | O_NOFOLLOW);
    }
    // Another user's: the name is pinned as the caller sees it (O_PATH asks
    // only the search of its directories, which the kernel checked), and
    // only a regular file is opened for reading, as that very inode, with
    // the daemon's own rights: the size a stat shows is the same whoever
    // asks, and nothing else (a device, a FIFO) is ever opened on the
    // daemon's account.
    const linux_backing::UniqueFd pinned(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) return -1;
    struct stat st {};
    if (::fstat(pinned.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return reopenWithOwnRights(pinned.get(), kFlags);
}

}  // namespace platform::fuse_backing
