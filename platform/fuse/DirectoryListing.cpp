// Directory listing: opening, reading (with every entry's attributes as the
// listing process is to see them), syncing and closing directories.
#include "platform/fuse/MountState.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <memory>

namespace platform::fuse_backing {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int kl386Opendir(const char* path, fuse_file_info* fi) {
    return guarded("opendir", [&] {
        const int fd = ::openat(state().below.sourceFd(), relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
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
