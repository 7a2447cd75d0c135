// Directory listing: opening, reading (with every entry's attributes as the
// listing process is to see them), syncing and closing directories.
#include "platform/fuse/MountState.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace platform::fuse_backing {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What the reply to the directory open this thread is serving is to tell
// the kernel beside what libfuse tells it: libfuse's path-based opendir
// (3.14) passes neither cache_readdir nor keep_cache on. The reply follows
// the callback on the same thread, and it is the next thing that thread
// sends; every send takes the flags away.
thread_local std::uint32_t t_directoryOpenFlags = 0;

ssize_t readDevice(int fd, void* buffer, size_t size, void*) { return ::read(fd, buffer, size); }

ssize_t writeDevice(int fd, struct iovec* iov, int count, void*) {
    const std::uint32_t flags = std::exchange(t_directoryOpenFlags, 0);
    if (flags != 0 && count == 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
        iov[1].iov_len == sizeof(fuse_open_out)) {
        fuse_out_header header{};
        std::memcpy(&header, iov[0].iov_base, sizeof header);
        if (header.error == 0) {
            fuse_open_out open{};
            std::memcpy(&open, iov[1].iov_base, sizeof open);
            open.open_flags |= flags;
            struct iovec patched[2] = {iov[0], {&open, sizeof open}};
            return ::writev(fd, patched, 2);
        }
    }
    return ::writev(fd, iov, count);
}

// Requests are taken, and large replies given, through a pipe where
// libfuse would do so on its own: the same calls as its own.
ssize_t spliceDevice(int in, off_t* inOffset, int out, off_t* outOffset, size_t length, unsigned int flags,
                     void*) {
    return ::splice(in, inOffset, out, outOffset, length, flags);
}

}  // namespace

bool installReplyFlags(fuse_session* session) {
    fuse_custom_io io{};
    io.writev = writeDevice;
    io.read = readDevice;
    io.splice_receive = spliceDevice;
    io.splice_send = spliceDevice;
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

int kl386Opendir(const char* path, fuse_file_info* fi) {
    return guarded("opendir", [&] {
        const SourceName name = sourceName(path);
        const int fd = ::openat(name.dirFd(), name.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return negativeErrno();
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int error = errno;
            ::close(fd);
            return -error;
        }
        auto handle = std::make_unique<OpenDirectory>();
        handle->dir = dir;
        handle->path = path ? path : "";
        // The kernel keeps the listing it was given (names, kinds and
        // inode numbers, the same for every process) and lists the
        // directory again from it while the open says so. It drops it by
        // itself when the directory changes through the mount; for a change
        // made in SOURCE, beside the mount, and for the attributes that came
        // with it, the listing is kept only while the directory is as it was
        // when the mount last listed it whole, less than the kernel keeps
        // attributes ago, and every process sees files alike: a listing from
        // the kernel's copy brings no attributes, and the kernel's then still
        // hold.
        struct stat st {};
        MountState& mount = state();
        const bool keep = ::fstat(fd, &st) == 0 && followView(mount).uniform &&
                          mount.listings.mayKeep(st, KeptListings::Clock::now());
        fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
        if (mount.replyFlags) t_directoryOpenFlags = FOPEN_CACHE_DIR | (keep ? FOPEN_KEEP_CACHE : 0);
        return 0;
    });
}

// Entries go with their offsets (the directory stream's position after
// each), so that a listing larger than the kernel's buffer continues where
// the last one stopped; libfuse passes the attributes of FUSE_READDIR_PLUS
// on only in this form. With FUSE_READDIR_PLUS every entry carries its
// attributes as a lookup of it by the listing process would give them, so
// that the kernel need not look each name up before its stat.
int kl386Readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                 fuse_readdir_flags flags) {
    return guarded("readdir", [&] {
        OpenDirectory& handle = *openDirectory(fi);
        const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
        const int dirFd = ::dirfd(handle.dir);
        std::string entryPath = handle.path;
        if (entryPath.empty() || entryPath.back() != '/') entryPath.push_back('/');
        const std::size_t nameAt = entryPath.size();
        // One process asks for the whole batch.
        const RequestCaller who = plus ? caller(CallerName::Process) : RequestCaller{};
        if (offset == 0) {
            ::rewinddir(handle.dir);
            handle.listing = plus;
            handle.began = KeptListings::Clock::now();
            ::clock_gettime(CLOCK_REALTIME_COARSE, &handle.wallBegan);
            if (plus && ::fstat(dirFd, &handle.listed) != 0) handle.listing = false;
            // Listed with every attribute a moment ago and unchanged since,
            // while every process sees files alike: the kernel holds those
            // attributes still, and the entries go without them (an entry
            // the kernel no longer holds is looked up when it is used).
            MountState& mount = state();
            handle.known = handle.listing && followView(mount).uniform &&
                           mount.listings.mayKeep(handle.listed, handle.began);
            if (handle.known) handle.listing = false;
        } else {
            ::seekdir(handle.dir, offset);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle.dir);
            if (!entry) {
                if (errno) return negativeErrno();
                if (handle.listing) state().listings.listed(handle.listed, handle.began, handle.wallBegan);
                handle.listing = false;
                return 0;
            }
            struct stat st {};
            auto fill = static_cast<fuse_fill_dir_flags>(0);
            if (plus && !handle.known && !isDotOrDotDot(entry->d_name)) {
                entryPath.resize(nameAt);
                entryPath += entry->d_name;
                // An entry whose attributes cannot be had, even by a fault
                // of the driver, costs only itself: it goes without them.
                const int got = guarded("readdir", [&] {
                    return -presentedAttributes(dirFd, entry->d_name, entryPath, who, &st);
                });
                if (got == 0 && st.st_ino == entry->d_ino) fill = FUSE_FILL_DIR_PLUS;
            }
            // An entry removed or replaced since it was read goes without
            // attributes: the kernel looks it up when it is used.
            if (fill != FUSE_FILL_DIR_PLUS) {
                // The kernel is handed no attributes of this entry.
                if (!isDotOrDotDot(entry->d_name)) handle.listing = false;
                st = {};
                st.st_ino = entry->d_ino;
                st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
            }
            if (filler(buffer, entry->d_name, &st, entry->d_off, fill)) return 0;
        }
    });
}

int kl386Releasedir(const char*, fuse_file_info* fi) {
    return guarded("releasedir", [&] {
        std::unique_ptr<OpenDirectory> handle(openDirectory(fi));
        fi->fh = 0;
        ::closedir(handle->dir);
        return 0;
    });
}

int kl386Fsyncdir(const char*, int dataOnly, fuse_file_info* fi) {
    return guarded("fsyncdir", [&] {
        const int fd = ::dirfd(openDirectory(fi)->dir);
        return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) ? negativeErrno() : 0;
    });
}

}  // namespace platform::fuse_backing
