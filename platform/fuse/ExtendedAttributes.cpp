// Extended attributes. They have no *at calls in the C library; the name is
// reached through its directory's descriptor in /proc (SOURCE's, or the one
// a long path's steps opened: SourceName.h), or by getxattrat and
// listxattrat where the kernel has them.
#include "platform/fuse/CallerCredentials.h"
#include "platform/fuse/MountState.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>

namespace platform::fuse_backing {

namespace {

// Listings ask for two attributes of every file (ls: the security label and
// the access list), so reading them relative to SOURCE's descriptor, which
// spares the walk through /proc, pays: getxattrat and listxattrat, where the
// kernel has them (Linux 6.13; the C library has no wrapper yet). New system
// calls have one number on every architecture but alpha.
#if !defined(SYS_getxattrat) && defined(__linux__) && !defined(__alpha__)
#define SYS_getxattrat 464
#define SYS_listxattrat 465
#endif

struct XattrArguments {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// Whether getxattrat answers on SOURCE as lgetxattr through /proc does. A
// kernel without it says ENOSYS; a system-call filter that does not know it
// may say EPERM or anything else, which must never reach a caller.
bool xattrAtWorks(int sourceFd, const std::string& sourceInProc) {
#ifdef SYS_getxattrat
    constexpr const char* kProbe = "user.kl386.probe";
    char value[8];
    XattrArguments arguments{reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
    errno = 0;
    const long at = ::syscall(SYS_getxattrat, sourceFd, ".", AT_SYMLINK_NOFOLLOW, kProbe, &arguments, sizeof arguments);
    const int atError = at < 0 ? errno : 0;
    if (atError == ENOSYS) return false;
    errno = 0;
    const ssize_t viaProc = ::lgetxattr(sourceInProc.c_str(), kProbe, value, sizeof value);
    const int procError = viaProc < 0 ? errno : 0;
    return at == viaProc && atError == procError;
#else
    (void)sourceFd;
    (void)sourceInProc;
    return false;
#endif
}

// The way to SOURCE's descriptor through /proc. The process's own number
// spares the walk through /proc/self's link on every request; it names this
// process only when /proc belongs to its PID namespace, which is checked.
std::string sourceInProc(int sourceFd) {
    const std::string fd = std::to_string(sourceFd) + "/";
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/" + fd;
    struct stat viaProc {}, direct {};
    if (::stat(own.c_str(), &viaProc) == 0 && ::fstat(sourceFd, &direct) == 0 && viaProc.st_dev == direct.st_dev &&
        viaProc.st_ino == direct.st_ino)
        return own;
    return "/proc/self/fd/" + fd;
}

// The name below SOURCE through its directory's descriptor in /proc, for
// the l*xattr calls (which do not follow a final symlink; the /proc link of
// the directory, which they do follow, leads to that directory itself). A
// node without a name must not fall back to SOURCE itself.
std::string procName(const char* path, const SourceName& name) {
    if (path == nullptr) throw std::system_error(ENOENT, std::generic_category());
    if (name.stepped()) return descriptorPath(name.dirFd()) + "/" + name.name();
    // Empty only when init could not set it up: a relative name would be
    // looked up from the daemon's working directory.
    const std::string& source = state().sourceInProc;
    if (source.empty()) throw std::system_error(ENOTSUP, std::generic_category());
    return source + name.name();
}

// The result of an *xattrat call, or nothing when the mount does without.
template <typename Call>
std::optional<ssize_t> xattrAt(Call call) {
#ifdef SYS_getxattrat
    if (state().xattrAt) return call();
#else
    (void)call;
#endif
    return std::nullopt;
}

}  // namespace

void prepareExtendedAttributes(MountState& mount) {
    mount.sourceInProc = sourceInProc(mount.below.sourceFd());
    mount.xattrAt = xattrAtWorks(mount.below.sourceFd(), mount.sourceInProc);
}

int kl386Setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return guarded("setxattr", [&] {
        if (path == nullptr) return -ENOENT;
        const SourceName below = sourceName(path);
        return ::lsetxattr(procName(path, below).c_str(), name, value, size, flags) ? negativeErrno() : 0;
    });
}

int kl386Getxattr(const char* path, const char* name, char* value, size_t size) {
    return guarded("getxattr", [&] {
        if (path == nullptr) return -ENOENT;
        const SourceName below = sourceName(path);
        const std::optional<ssize_t> at = xattrAt([&] {
            XattrArguments arguments{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
            return static_cast<ssize_t>(::syscall(SYS_getxattrat, below.dirFd(), below.name(), AT_SYMLINK_NOFOLLOW,
                                                  name, &arguments, sizeof arguments));
        });
        const ssize_t n = at ? *at : ::lgetxattr(procName(path, below).c_str(), name, value, size);
        return n < 0 ? negativeErrno() : static_cast<int>(n);
    });
}

int kl386Listxattr(const char* path, char* list, size_t size) {
    return guarded("listxattr", [&] {
        if (path == nullptr) return -ENOENT;
        const SourceName below = sourceName(path);
        const std::optional<ssize_t> at = xattrAt([&] {
            return static_cast<ssize_t>(
                ::syscall(SYS_listxattrat, below.dirFd(), below.name(), AT_SYMLINK_NOFOLLOW, list, size));
        });
        const ssize_t n = at ? *at : ::llistxattr(procName(path, below).c_str(), list, size);
        return n < 0 ? negativeErrno() : static_cast<int>(n);
    });
}

int kl386Removexattr(const char* path, const char* name) {
    return guarded("removexattr", [&] {
        if (path == nullptr) return -ENOENT;
        const SourceName below = sourceName(path);
        return ::lremovexattr(procName(path, below).c_str(), name) ? negativeErrno() : 0;
    });
}

}  // namespace platform::fuse_backing
