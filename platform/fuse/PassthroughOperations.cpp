// The callbacks that pass straight through to SOURCE, by *at calls on
// names below it (SourceName.h): names, directories, permissions, times,
// syncs, locks, statfs.
#include "platform/fuse/CallerCredentials.h"
#include "platform/fuse/MountState.h"
#include "platform/linux/UniqueFd.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform::fuse_backing {

namespace {

// The kernel keeps the attributes of each name of a file apart (to it a hard
// link is another node), for a moment while every process sees files alike:
// a change through one name (its link count, mode, owner, times) would show
// through the file's other names only later, where on the file system below
// they are one file. After a change to a file of several names the kernel
// drops every name it holds; the next use of each looks it up, attributes
// and all. Only while attributes are cached at all (the kernel takes the
// notice).
void namesChanged(MountState& mount, nlink_t linksBeside) {
    if (linksBeside == 0 || mount.epochNotices.load(std::memory_order_acquire) != 1) return;
    (void)dropAllNames(mount);
}

// How many other names the file that `st` describes has, or 0.
nlink_t linksBeside(const struct stat& st) { return S_ISDIR(st.st_mode) || st.st_nlink < 2 ? 0 : st.st_nlink - 1; }

// The same of the file at `name` (not followed).
nlink_t linksBesideName(const SourceName& name) {
    struct stat st {};
    return ::fstatat(name.dirFd(), name.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? linksBeside(st) : 0;
}

nlink_t linksBesideOpen(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? linksBeside(st) : 0;
}

}  // namespace

int kl386Access(const char* path, int mask) {
    return guarded("access", [&] {
        const SourceName name = sourceName(path);
        return ::faccessat(name.dirFd(), name.name(), mask, AT_SYMLINK_NOFOLLOW) ? negativeErrno() : 0;
    });
}

int kl386Readlink(const char* path, char* buffer, size_t size) {
    return guarded("readlink", [&] {
        if (size == 0) return -EINVAL;
        const SourceName name = sourceName(path);
        const ssize_t n = ::readlinkat(name.dirFd(), name.name(), buffer, size - 1);
        if (n < 0) return negativeErrno();
        buffer[n] = '\0';
        return 0;
    });
}

int kl386Mkdir(const char* path, mode_t mode) {
    return guarded("mkdir", [&] {
        const SourceName name = sourceName(path);
        return ::mkdirat(name.dirFd(), name.name(), mode) ? negativeErrno() : 0;
    });
}

int kl386Unlink(const char* path) {
    return guarded("unlink", [&] {
        MountState& mount = state();
        const SourceName name = sourceName(path);
        struct stat st {};
        const bool found = ::fstatat(name.dirFd(), name.name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const nlink_t beside = found ? linksBeside(st) : 0;
        // libfuse removes a hidden file when it counts the last open of it
        // gone; an open of the file may have reached the mount by then and
        // be counted a moment later (the kernel opens what a process found
        // before the removal). The last close removes it.
        if (found && isHiddenName(path) && S_ISREG(st.st_mode) &&
            !mount.removed.hidden(RemovedOpens::FileId::of(st), relative(path)))
            return 0;
        if (::unlinkat(name.dirFd(), name.name(), 0) != 0) return negativeErrno();
        namesChanged(mount, beside);
        return 0;
    });
}

int kl386Rmdir(const char* path) {
    return guarded("rmdir", [&] {
        const SourceName name = sourceName(path);
        return ::unlinkat(name.dirFd(), name.name(), AT_REMOVEDIR) ? negativeErrno() : 0;
    });
}

int kl386Symlink(const char* target, const char* path) {
    return guarded("symlink", [&] {
        const SourceName name = sourceName(path);
        return ::symlinkat(target, name.dirFd(), name.name()) ? negativeErrno() : 0;
    });
}

int kl386Rename(const char* from, const char* to, unsigned int flags) {
    return guarded("rename", [&] {
        MountState& mount = state();
        const SourceName source = sourceName(from);
        const SourceName target = sourceName(to);
        // A file replaced at `to` loses a link; either file's change time
        // moves.
        struct stat moved {};
        const bool found = ::fstatat(source.dirFd(), source.name(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
        const nlink_t beside = (found ? linksBeside(moved) : 0) + linksBesideName(target);
        if (::renameat2(source.dirFd(), source.name(), target.dirFd(), target.name(), flags) != 0)
            return negativeErrno();
        namesChanged(mount, beside);
        // The mount drops a file's cache by its name, which follows it.
        if (from && to) mount.cached.renamed(from, to, (flags & RENAME_EXCHANGE) != 0);
        if (flags == 0 && hidesAsRemoved(to)) {
            // libfuse hides a file removed while open; the last close may
            // have come already (RemovedOpens.h). The file keeps its inode
            // under its new name; removeHidden looks again before it acts.
            if (found && S_ISREG(moved.st_mode)) {
                const RemovedOpens::FileId file = RemovedOpens::FileId::of(moved);
                if (mount.removed.hidden(file, relative(to))) removeHidden(mount, file, relative(to));
            }
        } else {
            if (from) mount.removed.renamedAway(relative(from));
            if (to && (flags & RENAME_EXCHANGE) != 0) mount.removed.renamedAway(relative(to));
        }
        return 0;
    });
}

int kl386Link(const char* from, const char* to) {
    return guarded("link", [&] {
        MountState& mount = state();
        const SourceName source = sourceName(from);
        const SourceName target = sourceName(to);
        if (::linkat(source.dirFd(), source.name(), target.dirFd(), target.name(), 0) != 0) return negativeErrno();
        mount.linksMade.fetch_add(1, std::memory_order_acq_rel);
        namesChanged(mount, 1);
        return 0;
    });
}

namespace {

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The kernel clears a file's set-ID bits before a write or a truncation by
// a caller who may not keep them, with a change of mode that needs no
// ownership (the writer need not own the file). Performed as the caller,
// the file system below refuses it to anyone but the owner, and the write
// would fail with the bits still set: such a change, which only takes
// set-ID bits away from a file the caller may write, is made with the
// daemon's own rights.
bool onlyDropsSetIdBits(mode_t now, mode_t wanted) {
    return (wanted & 07777 & ~kSetIdBits) == (now & 07777 & ~kSetIdBits) && (wanted & kSetIdBits & ~now) == 0 &&
           (now & kSetIdBits & ~wanted) != 0;
}

int dropSetIdBits(int fd, const SourceName* name, mode_t mode) {
    // By name, the file is pinned first (without following a link) and
    // every check and the change go to that one inode: a name swapped for a
    // link to another file between the checks and the change, which the
    // daemon makes with its own rights, changes nothing else.
    linux_backing::UniqueFd pinned;
    if (fd < 0) {
        pinned = linux_backing::UniqueFd(::openat(name->dirFd(), name->name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!pinned) return -EPERM;
    }
    const int target = fd >= 0 ? fd : pinned.get();
    struct stat st {};
    if (::fstat(target, &st) != 0 || !S_ISREG(st.st_mode) || !onlyDropsSetIdBits(st.st_mode, mode)) return -EPERM;
    const bool writable = fd >= 0 ? (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY
                                  : ::faccessat(target, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
    if (!writable) return -EPERM;
    const OwnRights own;
    if (fd >= 0) return ::fchmod(fd, mode) ? negativeErrno() : 0;
    // A descriptor opened with O_PATH takes no fchmod; its /proc link leads
    // to the pinned inode itself.
    return ::chmod(descriptorPath(target).c_str(), mode) ? negativeErrno() : 0;
}

// After a change of the attributes of the file at `name` or open as `fi`.
void attributesChanged(MountState& mount, const SourceName* name, fuse_file_info* fi) {
    namesChanged(mount, fi ? linksBesideOpen(openFile(fi)->fd) : linksBesideName(*name));
}

// The name a change of attributes by name is made on: none for a change
// through an open.
std::optional<SourceName> nameUnlessOpen(const char* path, const fuse_file_info* fi) {
    if (fi) return std::nullopt;
    return sourceName(path);
}

}  // namespace

int kl386Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return guarded("chmod", [&] {
        MountState& mount = state();
        const int fd = fi ? openFile(fi)->fd : -1;
        const std::optional<SourceName> name = nameUnlessOpen(path, fi);
        int rc = (fi ? ::fchmod(fd, mode) : ::fchmodat(name->dirFd(), name->name(), mode, 0)) ? negativeErrno() : 0;
        if (rc == -EPERM) rc = dropSetIdBits(fd, name ? &*name : nullptr, mode);
        if (rc == 0) attributesChanged(mount, name ? &*name : nullptr, fi);
        return rc;
    });
}

int kl386Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    return guarded("chown", [&] {
        MountState& mount = state();
        const std::optional<SourceName> name = nameUnlessOpen(path, fi);
        const int rc = (fi ? ::fchown(openFile(fi)->fd, uid, gid)
                           : ::fchownat(name->dirFd(), name->name(), uid, gid, AT_SYMLINK_NOFOLLOW))
                           ? negativeErrno()
                           : 0;
        if (rc == 0) attributesChanged(mount, name ? &*name : nullptr, fi);
        return rc;
    });
}

int kl386Statfs(const char*, struct statvfs* st) {
    return guarded("statfs", [&] { return ::fstatvfs(state().below.sourceFd(), st) ? negativeErrno() : 0; });
}

int kl386Fsync(const char*, int dataOnly, fuse_file_info* fi) {
    return guarded("fsync", [&] {
        const int fd = openFile(fi)->fd;
        return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) ? negativeErrno() : 0;
    });
}

int kl386Utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    return guarded("utimens", [&] {
        MountState& mount = state();
        const std::optional<SourceName> name = nameUnlessOpen(path, fi);
        const int rc = (fi ? ::futimens(openFile(fi)->fd, times)
                           : ::utimensat(name->dirFd(), name->name(), times, AT_SYMLINK_NOFOLLOW))
                           ? negativeErrno()
                           : 0;
        if (rc == 0) attributesChanged(mount, name ? &*name : nullptr, fi);
        return rc;
    });
}

}  // namespace platform::fuse_backing
