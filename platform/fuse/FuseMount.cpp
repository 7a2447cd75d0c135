#define FUSE_USE_VERSION 314

#include "platform/fuse/FuseMount.h"

#include "platform/fuse/CachedOpens.h"
#include "platform/fuse/HeaderCache.h"
#include "platform/fuse/RequestLoop.h"
#include "platform/fuse/SourceFileSystem.h"
#include "platform/linux/ProcFsIdentity.h"
#include "platform/linux/UniqueFd.h"

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <signal.h>
#include <optional>
#include <string>
#include <system_error>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform::fuse_backing {

// Per-mount state, reached through fuse_get_context()->private_data. Its
// members are safe for the concurrent requests of the mount's threads.
struct MountState {
    MountState(const MountSettings& settings, FileSystemHook& driverHook, int sourceFd)
        : hook(driverHook), drive(settings.drive), below(sourceFd) {}

    FileSystemHook& hook;
    const std::uint8_t drive;
    SourceFileSystem below;
    linux_backing::ThreadProcesses processes;
    HeaderCache headers;
    CachedOpens cached;
    // The generation of the driver's view (ViewState) that the page cache
    // has last been brought in line with.
    std::atomic<std::uint64_t> seenGeneration{0};
    // Set once before the first request: for the kernel's cache notices.
    ::fuse* fuse = nullptr;
    // Numbers for the opens; 0 is never handed out.
    std::atomic<std::uint32_t> nextFileNumber{1};

    // Set at init, before any other request. SOURCE's descriptor as a
    // directory in /proc, ending in '/'; whether getxattrat and listxattrat
    // can be used on it.
    std::string sourceInProc;
    bool xattrAt = false;

    std::uint32_t newFileNumber() {
        std::uint32_t n = nextFileNumber.fetch_add(1, std::memory_order_relaxed);
        if (n == 0) n = nextFileNumber.fetch_add(1, std::memory_order_relaxed);
        return n;
    }
};

namespace {

// Per-file state of one open, in fuse_file_info::fh.
struct OpenFile {
    int fd = -1;
    std::uint32_t systemFileNumber = 0;
    ParsedPath path;
    bool append = false;
    // The stored file, and whether this open reads and writes through the
    // page cache (admitted to CachedOpens with `view`).
    CachedOpens::FileId id;
    bool cached = false;
    CachedOpens::View view = CachedOpens::View::Stored;
};

// Who an open is for: the kernel, or the mount itself (a truncate by name, a
// regular file made by mknod), whose opens never use the page cache.
enum class OpenFor : std::uint8_t { Kernel, Mount };

// The names the program opens at the root of a mount to tell the driver that
// it is running or has ended. The kernel asks for a name before it opens it,
// so these two must exist for the open to reach the driver even when SOURCE
// has no such file; the open itself then fails as the file system below
// decides (ENOENT), after the driver has seen it.
constexpr const char* kMarkerNames[] = {"/RWTKTGD.691", "/RWTKTGD.690"};

MountState& state() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

OpenFile* openFile(const fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

// One open directory, in fuse_file_info::fh. Its path is the one it was
// opened by: a listing names its entries by it, for the driver's decisions
// on their sizes (a directory renamed while it is listed keeps the old one
// until it is opened again).
struct OpenDirectory {
    DIR* dir = nullptr;
    std::string path;
};

OpenDirectory* openDirectory(const fuse_file_info* fi) { return reinterpret_cast<OpenDirectory*>(fi->fh); }

// SOURCE-relative form of a mount path: "/" is ".", "/a/b" is "a/b". A
// request without a path (a node libfuse no longer names) gets "", which
// names nothing to the *at calls: they fail with ENOENT.
const char* relative(const char* path) {
    if (path == nullptr) return "";
    while (*path == '/') ++path;
    return *path ? path : ".";
}

RequestCaller caller(bool asProcess) {
    const fuse_context* context = fuse_get_context();
    RequestCaller who;
    who.pid = asProcess ? state().processes.processOf(static_cast<std::uint32_t>(context->pid))
                        : static_cast<std::uint32_t>(context->pid);
    who.uid = context->uid;
    who.gid = context->gid;
    return who;
}

void logFailure(const char* operation, const char* what) noexcept {
    // Names of operations and exception texts only: never a file's bytes.
    std::fprintf(stderr, "kl386: %s failed: %s\n", operation, what);
}

// The one place where a callback's outcome becomes what libfuse expects: a
// result >= 0, or -errno. Anything thrown is logged and answered with EIO.
template <typename Body>
int guarded(const char* operation, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::system_error& e) {
        // An expected failure carried as an exception: its errno stands.
        if (e.code().category() == std::generic_category() && e.code().value() > 0) return -e.code().value();
        logFailure(operation, e.what());
    } catch (const std::bad_alloc&) {
        logFailure(operation, "out of memory");
    } catch (const std::exception& e) {
        logFailure(operation, e.what());
    } catch (...) {
        logFailure(operation, "unknown exception");
    }
    return -EIO;
}

int negativeErrno() { return -errno; }

bool isMarkerPath(const char* path) {
    for (const char* name : kMarkerNames)
        if (path && std::strcmp(path, name) == 0) return true;
    return false;
}

// Reads the first bytes of an open file for the size that stat shows.
class OpenHeader final : public HeaderSource {
public:
    explicit OpenHeader(int fd) : m_fd(fd) {}
    std::size_t readStart(std::uint8_t* out, std::size_t count) override {
        return linux_backing::readFullAt(m_fd, out, count, 0).bytes;
    }

private:
    int m_fd;
};

// Reads the first bytes of the file `name` in `dirFd`, which `st` describes
// as it was at `statTime` or later, for the size that stat shows: from the
// mount's cache when it holds this version of the file.
class PathHeader final : public HeaderSource {
public:
    PathHeader(HeaderCache& cache, int dirFd, const char* name, const struct stat& st, const timespec& statTime)
        : m_cache(cache), m_dirFd(dirFd), m_name(name), m_stat(st), m_statTime(statTime) {}
    std::size_t readStart(std::uint8_t* out, std::size_t count) override {
        std::size_t got = 0;
        if (count <= HeaderCache::kBytes && m_cache.find(m_stat, out, count, got)) return got;
        linux_backing::UniqueFd fd(::openat(m_dirFd, m_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) return 0;
        const linux_backing::IoResult read = linux_backing::readFullAt(fd.get(), out, count, 0);
        // Only what the file holds is kept, never the outcome of a failure.
        if (read.ok() && count == HeaderCache::kBytes) m_cache.store(m_stat, out, read.bytes, m_statTime);
        return read.bytes;
    }

private:
    HeaderCache& m_cache;
    int m_dirFd;
    const char* m_name;
    const struct stat& m_stat;
    const timespec& m_statTime;
};

// The attributes of `name` in `dirFd` (the node at `mountPath`, relative to
// the mount's root) as the calling process is to see them: as stored, with a
// regular file's size as the driver presents it to that process. 0 or an
// errno value.
int presentedAttributes(int dirFd, const char* name, std::string_view mountPath, const RequestCaller& who,
                        struct stat* st) {
    MountState& mount = state();
    // Taken before the stat: the header cache's settling rule compares the
    // file's change time with a moment no later than the stat.
    timespec statTime{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &statTime);
    if (::fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st->st_mode)) return 0;
    const ParsedPath parsed = ParsedPath::fromMountPath(mountPath);
    SizeQuery query;
    query.drive = mount.drive;
    query.parsedPath = &parsed;
    query.caller = who;
    query.storedSize = st->st_size;
    PathHeader header(mount.headers, dirFd, name, *st, statTime);
    st->st_size = static_cast<off_t>(mount.hook.presentedSize(query, header));
    return 0;
}

// Drops what the kernel caches of the file at `path`: its pages (dirty pages
// of a shared mapping are written back first, through the open that mapped
// them) and its attributes. Never called under the driver's mutex: the
// kernel may need the mount to answer reads and writes of those pages first.
void dropCache(MountState& mount, const std::string& path) {
    // A name the kernel no longer knows has nothing cached.
    (void)fuse_invalidate_path(mount.fuse, path.c_str());
}

// The driver's view now. When it has changed since the page cache was last
// brought in line (a process became exempt or ceased to be, settings, the
// service switched), every file with cached opens is dropped once: its dirty
// pages are written back while the size the kernel holds is still the one
// they were written for, and what is read next is read anew.
ViewState followView(MountState& mount) {
    const ViewState view = mount.hook.viewState();
    std::uint64_t seen = mount.seenGeneration.load(std::memory_order_acquire);
    if (view.generation != seen &&
        mount.seenGeneration.compare_exchange_strong(seen, view.generation, std::memory_order_acq_rel))
        for (const std::string& path : mount.cached.cachedPaths()) dropCache(mount, path);
    return view;
}

// After a write or a change of length through an open that bypasses the page
// cache: pages that other opens cached of the same file may be stale, and
// when they see it the other way (plain against stored) the kernel cannot
// tell which of them; all of the file's pages go.
void changedBeside(MountState& mount, const OpenFile& file) {
    if (file.cached) return;
    const std::string path = mount.cached.cachedPath(file.id);
    if (!path.empty()) dropCache(mount, path);
}

// Whether an open uses the page cache. Served files do so only while every
// process sees them alike (ViewState::uniform): while a process is exempt
// the kernel's one size per file would flip between the plain and the
// stored size at every stat of either, and a written-back page could end
// 40 bytes off. Opens that see a file as their caller alone does (an exempt
// process's) never do. Of the others an open is admitted unless opens of
// the other view hold the file's cache (CachedOpens).
//
// Shared mappings need the page cache: the kernel refuses them on direct_io
// opens. The kernel could map direct_io opens on request
// (FUSE_DIRECT_IO_ALLOW_MMAP), but that flag lies in the second word of
// the INIT reply, which libfuse 3.14 neither knows nor lets a file system
// set; reads would still bypass the cache, and stored-view writes would
// still need the notices below. So served files use the page cache.
void chooseCaching(MountState& mount, OpenFile& file, const std::string& mountPath, bool ownView,
                   fuse_file_info* fi) {
    const bool served = mount.hook.isServed(file.systemFileNumber);
    const ViewState view = followView(mount);
    struct stat st {};
    fi->keep_cache = 0;
    fi->direct_io = served ? 1 : 0;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    file.id = CachedOpens::FileId{st.st_dev, st.st_ino};
    fi->direct_io = 1;
    if (ownView || (served && !view.uniform)) return;
    file.view = served ? CachedOpens::View::Served : CachedOpens::View::Stored;
    const CachedOpens::Admission admission = mount.cached.admit(file.id, file.view, mountPath);
    if (admission == CachedOpens::Admission::Refused) return;
    file.cached = true;
    fi->direct_io = 0;
    // The first open of its view drops what the cache holds (it may be of
    // the other view, or older than a change made beside the mount); the
    // next ones keep what the first keeps right.
    fi->keep_cache = admission == CachedOpens::Admission::Joined ? 1 : 0;
}

// Opens a file through the hook and stores the open in `fi`.
int openThroughHook(const char* path, int flags, mode_t mode, fuse_file_info* fi, OpenFor openFor = OpenFor::Kernel) {
    MountState& mount = state();
    auto file = std::make_unique<OpenFile>();
    file->systemFileNumber = mount.newFileNumber();
    file->path = ParsedPath::fromMountPath(path);
    file->append = (flags & O_APPEND) != 0;
    FileRequest request;
    request.flags = static_cast<std::uint8_t>(flags & O_ACCMODE);
    // O_TRUNC goes to the driver with the open: it decides whether the cut
    // keeps a header (served), does not happen (refused) or is plain.
    request.openFlags = flags & ~O_ACCMODE;
    request.createMode = mode;
    request.parsedPath = &file->path;
    request.systemFileNumber = file->systemFileNumber;
    request.caller = caller(true);
    const int rc = mount.hook.onRequest(FileFunction::Open, mount.drive, request, mount.below);
    if (rc != 0) {
        // A marker's open fails below, after the driver has changed the view.
        (void)followView(mount);
        return -rc;
    }
    file->fd = static_cast<int>(request.fileHandle);
    chooseCaching(mount, *file, path ? path : "", request.callerOwnView || openFor == OpenFor::Mount, fi);
    fi->fh = reinterpret_cast<std::uint64_t>(file.release());
    return 0;
}

// A request on an open file: what every read, write, close and truncate of
// it carries before the function's own fields are set.
FileRequest requestOn(const OpenFile& file) {
    FileRequest request;
    request.systemFileNumber = file.systemFileNumber;
    request.fileHandle = static_cast<std::uint64_t>(file.fd);
    request.parsedPath = &file.path;
    request.caller = caller(false);
    return request;
}

int closeThroughHook(OpenFile& file, std::uint8_t kind) {
    MountState& mount = state();
    FileRequest request = requestOn(file);
    request.flags = kind;
    const int rc = mount.hook.onRequest(FileFunction::Close, mount.drive, request, mount.below);
    if (kind == kCloseFinal && file.cached) {
        mount.cached.release(file.id, file.view);
        file.cached = false;
    }
    return rc;
}

int truncateThroughHook(OpenFile& file, off_t size) {
    MountState& mount = state();
    FileRequest request = requestOn(file);
    request.position = size;
    const int rc = mount.hook.onRequest(FileFunction::Truncate, mount.drive, request, mount.below);
    if (rc == 0) changedBeside(mount, file);
    return rc;
}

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

// ---- callbacks ------------------------------------------------------------

void* kl386Init(fuse_conn_info* conn, fuse_config* config) {
    // Truncating opens reach the driver as opens with O_TRUNC (atomic
    // O_TRUNC), not as a truncate before the open: a file encrypted under
    // another key must be refused before anything is cut.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Served files are written through: a writeback cache would merge writes
    // of several processes in pages the driver never sees as such.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // A read through the page cache must not ask for the attributes first
    // (they are never cached here, so every read would cost a round trip):
    // the cache is dropped at an open instead, and by the mount whenever a
    // file changes beside the cache (changedBeside, followView).
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_write = 1024 * 1024;
    config->use_ino = 1;
    config->nullpath_ok = 1;
    // A file removed while open is renamed to a hidden name until its last
    // handle goes (libfuse's default): fstat and every name-based request on
    // the handle keep working, which a removal at once would break.
    config->hard_remove = 0;
    // Sizes depend on the asking process: never cache them. Names may be
    // cached for a moment; they are the same for everybody.
    config->attr_timeout = 0;
    config->entry_timeout = 1.0;
    config->negative_timeout = 0;
    config->direct_io = 0;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    MountState& mount = state();
    mount.sourceInProc = sourceInProc(mount.below.sourceFd());
    mount.xattrAt = xattrAtWorks(mount.below.sourceFd(), mount.sourceInProc);
    return fuse_get_context()->private_data;
}

int kl386Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return guarded("getattr", [&] {
        MountState& mount = state();
        (void)followView(mount);
        if (fi) {
            OpenFile& file = *openFile(fi);
            if (::fstat(file.fd, st) != 0) return negativeErrno();
            if (S_ISREG(st->st_mode)) {
                SizeQuery query;
                query.drive = mount.drive;
                query.parsedPath = &file.path;
                query.caller = caller(true);
                query.storedSize = st->st_size;
                query.systemFileNumber = file.systemFileNumber;
                OpenHeader header(file.fd);
                st->st_size = static_cast<off_t>(mount.hook.presentedSize(query, header));
            }
            return 0;
        }
        if (const int error = presentedAttributes(mount.below.sourceFd(), relative(path), path ? path : "", caller(true), st)) {
            if (error == ENOENT && isMarkerPath(path)) {
                std::memset(st, 0, sizeof *st);
                st->st_mode = S_IFREG | 0444;
                st->st_nlink = 1;
                st->st_uid = ::getuid();
                st->st_gid = ::getgid();
                return 0;
            }
            return -error;
        }
        return 0;
    });
}

int kl386Access(const char* path, int mask) {
    return guarded("access", [&] {
        return ::faccessat(state().below.sourceFd(), relative(path), mask, AT_SYMLINK_NOFOLLOW) ? negativeErrno() : 0;
    });
}

int kl386Readlink(const char* path, char* buffer, size_t size) {
    return guarded("readlink", [&] {
        if (size == 0) return -EINVAL;
        const ssize_t n = ::readlinkat(state().below.sourceFd(), relative(path), buffer, size - 1);
        if (n < 0) return negativeErrno();
        buffer[n] = '\0';
        return 0;
    });
}

int kl386Mknod(const char* path, mode_t mode, dev_t device) {
    return guarded("mknod", [&] {
        if (S_ISREG(mode)) {
            // A regular file is created through the hook, like any new file.
            fuse_file_info fi{};
            const int rc = openThroughHook(path, O_WRONLY | O_CREAT | O_EXCL, mode & 07777, &fi, OpenFor::Mount);
            if (rc != 0) return rc;
            std::unique_ptr<OpenFile> file(openFile(&fi));
            return -closeThroughHook(*file, kCloseFinal);
        }
        return ::mknodat(state().below.sourceFd(), relative(path), mode, device) ? negativeErrno() : 0;
    });
}

int kl386Mkdir(const char* path, mode_t mode) {
    return guarded("mkdir", [&] {
        return ::mkdirat(state().below.sourceFd(), relative(path), mode) ? negativeErrno() : 0;
    });
}

int kl386Unlink(const char* path) {
    return guarded("unlink", [&] {
        return ::unlinkat(state().below.sourceFd(), relative(path), 0) ? negativeErrno() : 0;
    });
}

int kl386Rmdir(const char* path) {
    return guarded("rmdir", [&] {
        return ::unlinkat(state().below.sourceFd(), relative(path), AT_REMOVEDIR) ? negativeErrno() : 0;
    });
}

int kl386Symlink(const char* target, const char* path) {
    return guarded("symlink", [&] {
        return ::symlinkat(target, state().below.sourceFd(), relative(path)) ? negativeErrno() : 0;
    });
}

int kl386Rename(const char* from, const char* to, unsigned int flags) {
    return guarded("rename", [&] {
        MountState& mount = state();
        const int fd = mount.below.sourceFd();
        if (::renameat2(fd, relative(from), fd, relative(to), flags) != 0) return negativeErrno();
        if (from && to) mount.cached.renamed(from, to, (flags & RENAME_EXCHANGE) != 0);
        return 0;
    });
}

int kl386Link(const char* from, const char* to) {
    return guarded("link", [&] {
        const int fd = state().below.sourceFd();
        return ::linkat(fd, relative(from), fd, relative(to), 0) ? negativeErrno() : 0;
    });
}

int kl386Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return guarded("chmod", [&] {
        if (fi) return ::fchmod(openFile(fi)->fd, mode) ? negativeErrno() : 0;
        return ::fchmodat(state().below.sourceFd(), relative(path), mode, 0) ? negativeErrno() : 0;
    });
}

int kl386Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    return guarded("chown", [&] {
        if (fi) return ::fchown(openFile(fi)->fd, uid, gid) ? negativeErrno() : 0;
        return ::fchownat(state().below.sourceFd(), relative(path), uid, gid, AT_SYMLINK_NOFOLLOW) ? negativeErrno()
                                                                                                  : 0;
    });
}

int kl386Truncate(const char* path, off_t size, fuse_file_info* fi) {
    return guarded("truncate", [&] {
        if (size < 0) return -EINVAL;
        if (fi) return -truncateThroughHook(*openFile(fi), size);
        // By name: an open, a truncate and a close through the hook, so the
        // driver decides on the file as for any other open.
        fuse_file_info own{};
        const int rc = openThroughHook(path, O_RDWR, 0, &own, OpenFor::Mount);
        if (rc != 0) return rc;
        std::unique_ptr<OpenFile> file(openFile(&own));
        const int cut = truncateThroughHook(*file, size);
        const int closed = closeThroughHook(*file, kCloseFinal);
        return cut ? -cut : -closed;
    });
}

int kl386Open(const char* path, fuse_file_info* fi) {
    return guarded("open", [&] { return openThroughHook(path, fi->flags, 0, fi); });
}

int kl386Create(const char* path, mode_t mode, fuse_file_info* fi) {
    return guarded("create", [&] { return openThroughHook(path, fi->flags | O_CREAT, mode, fi); });
}

int kl386Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded("read", [&] {
        MountState& mount = state();
        OpenFile& file = *openFile(fi);
        FileRequest request = requestOn(file);
        request.position = offset;
        request.length = static_cast<std::uint32_t>(size);
        request.data = reinterpret_cast<std::uint8_t*>(buffer);
        const int rc = mount.hook.onRequest(FileFunction::Read, mount.drive, request, mount.below);
        return rc ? -rc : static_cast<int>(request.length);
    });
}

int kl386Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded("write", [&] {
        MountState& mount = state();
        OpenFile& file = *openFile(fi);
        FileRequest request = requestOn(file);
        request.position = offset;
        if (file.append) {
            // The fd below never has O_APPEND (the driver writes at positions
            // it shifts itself); appending means writing at the end as the
            // application sees it.
            struct stat st {};
            if (::fstat(file.fd, &st) != 0) return negativeErrno();
            SizeQuery query;
            query.drive = mount.drive;
            query.parsedPath = &file.path;
            query.caller = caller(false);
            query.storedSize = st.st_size;
            query.systemFileNumber = file.systemFileNumber;
            OpenHeader header(file.fd);
            request.position = mount.hook.presentedSize(query, header);
        }
        request.length = static_cast<std::uint32_t>(size);
        // libfuse hands the data in its own receive buffer, which is writable;
        // the driver transforms it in place and restores it before returning.
        request.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(buffer));
        const int rc = mount.hook.onRequest(FileFunction::Write, mount.drive, request, mount.below);
        if (rc != 0) return -rc;
        changedBeside(mount, file);
        return static_cast<int>(request.length);
    });
}

int kl386Statfs(const char*, struct statvfs* st) {
    return guarded("statfs", [&] { return ::fstatvfs(state().below.sourceFd(), st) ? negativeErrno() : 0; });
}

int kl386Flush(const char*, fuse_file_info* fi) {
    return guarded("flush", [&] { return -closeThroughHook(*openFile(fi), kCloseNotFinal); });
}

int kl386Release(const char*, fuse_file_info* fi) {
    return guarded("release", [&] {
        std::unique_ptr<OpenFile> file(openFile(fi));
        fi->fh = 0;
        return -closeThroughHook(*file, kCloseFinal);
    });
}

int kl386Fsync(const char*, int dataOnly, fuse_file_info* fi) {
    return guarded("fsync", [&] {
        const int fd = openFile(fi)->fd;
        return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) ? negativeErrno() : 0;
    });
}

// Extended attributes have no *at calls; the name is reached through the
// descriptor of SOURCE in /proc/self/fd, without following a final symlink.
// A node without a name must not fall back to SOURCE itself.
std::string procName(const char* path) {
    if (path == nullptr) throw std::system_error(ENOENT, std::generic_category());
    return state().sourceInProc + relative(path);
}

int kl386Setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return guarded("setxattr", [&] {
        return ::lsetxattr(procName(path).c_str(), name, value, size, flags) ? negativeErrno() : 0;
    });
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

int kl386Getxattr(const char* path, const char* name, char* value, size_t size) {
    return guarded("getxattr", [&] {
        if (path == nullptr) return -ENOENT;
        const std::optional<ssize_t> at = xattrAt([&] {
            XattrArguments arguments{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
            return static_cast<ssize_t>(::syscall(SYS_getxattrat, state().below.sourceFd(), relative(path),
                                                  AT_SYMLINK_NOFOLLOW, name, &arguments, sizeof arguments));
        });
        const ssize_t n = at ? *at : ::lgetxattr(procName(path).c_str(), name, value, size);
        return n < 0 ? negativeErrno() : static_cast<int>(n);
    });
}

int kl386Listxattr(const char* path, char* list, size_t size) {
    return guarded("listxattr", [&] {
        if (path == nullptr) return -ENOENT;
        const std::optional<ssize_t> at = xattrAt([&] {
            return static_cast<ssize_t>(
                ::syscall(SYS_listxattrat, state().below.sourceFd(), relative(path), AT_SYMLINK_NOFOLLOW, list, size));
        });
        const ssize_t n = at ? *at : ::llistxattr(procName(path).c_str(), list, size);
        return n < 0 ? negativeErrno() : static_cast<int>(n);
    });
}

int kl386Removexattr(const char* path, const char* name) {
    return guarded("removexattr", [&] {
        return ::lremovexattr(procName(path).c_str(), name) ? negativeErrno() : 0;
    });
}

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

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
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
        const RequestCaller who = plus ? caller(true) : RequestCaller{};
        if (offset == 0)
            ::rewinddir(handle.dir);
        else
            ::seekdir(handle.dir, offset);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle.dir);
            if (!entry) return errno ? negativeErrno() : 0;
            struct stat st {};
            auto fill = static_cast<fuse_fill_dir_flags>(0);
            if (plus && !isDotOrDotDot(entry->d_name)) {
                entryPath.resize(nameAt);
                entryPath += entry->d_name;
                if (presentedAttributes(dirFd, entry->d_name, entryPath, who, &st) == 0 && st.st_ino == entry->d_ino)
                    fill = FUSE_FILL_DIR_PLUS;
            }
            // An entry removed or replaced since it was read goes without
            // attributes: the kernel looks it up when it is used.
            if (fill != FUSE_FILL_DIR_PLUS) {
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

int kl386Lock(const char*, fuse_file_info* fi, int command, struct flock* lock) {
    // Locks are on the stored file as a whole; their ranges are not shifted.
    return guarded("lock", [&] { return ::fcntl(openFile(fi)->fd, command, lock) ? negativeErrno() : 0; });
}

int kl386Flock(const char*, fuse_file_info* fi, int operation) {
    return guarded("flock", [&] { return ::flock(openFile(fi)->fd, operation) ? negativeErrno() : 0; });
}

int kl386Utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    return guarded("utimens", [&] {
        if (fi) return ::futimens(openFile(fi)->fd, times) ? negativeErrno() : 0;
        return ::utimensat(state().below.sourceFd(), relative(path), times, AT_SYMLINK_NOFOLLOW) ? negativeErrno()
                                                                                                 : 0;
    });
}

int kl386Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return guarded("fallocate", [&] {
        OpenFile& file = *openFile(fi);
        // Ranges of a served file would have to be shifted and their bytes
        // masked; the C library then falls back to writing, which the driver
        // serves.
        MountState& mount = state();
        if (mount.hook.isServed(file.systemFileNumber)) return -EOPNOTSUPP;
        if (::fallocate(file.fd, mode, offset, length) != 0) return negativeErrno();
        changedBeside(mount, file);
        return 0;
    });
}

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = kl386Init;
    ops.getattr = kl386Getattr;
    ops.access = kl386Access;
    ops.readlink = kl386Readlink;
    ops.mknod = kl386Mknod;
    ops.mkdir = kl386Mkdir;
    ops.unlink = kl386Unlink;
    ops.rmdir = kl386Rmdir;
    ops.symlink = kl386Symlink;
    ops.rename = kl386Rename;
    ops.link = kl386Link;
    ops.chmod = kl386Chmod;
    ops.chown = kl386Chown;
    ops.truncate = kl386Truncate;
    ops.open = kl386Open;
    ops.create = kl386Create;
    ops.read = kl386Read;
    ops.write = kl386Write;
    ops.statfs = kl386Statfs;
    ops.flush = kl386Flush;
    ops.release = kl386Release;
    ops.fsync = kl386Fsync;
    ops.setxattr = kl386Setxattr;
    ops.getxattr = kl386Getxattr;
    ops.listxattr = kl386Listxattr;
    ops.removexattr = kl386Removexattr;
    ops.opendir = kl386Opendir;
    ops.readdir = kl386Readdir;
    ops.releasedir = kl386Releasedir;
    ops.fsyncdir = kl386Fsyncdir;
    ops.lock = kl386Lock;
    ops.flock = kl386Flock;
    ops.utimens = kl386Utimens;
    ops.fallocate = kl386Fallocate;
    return ops;
}

// Commas and backslashes separate and escape mount options.
std::string escapedOption(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

FuseMount::FuseMount(MountSettings settings, FileSystemHook& hook)
    : m_settings(std::move(settings)), m_hook(hook) {}

FuseMount::~FuseMount() {
    if (m_fuse) {
        if (m_mounted) fuse_unmount(m_fuse);
        fuse_destroy(m_fuse);
    }
}

FuseMount::MountResult FuseMount::mount() {
    const int sourceFd = ::open(m_settings.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sourceFd < 0) {
        m_lastError = errno;
        return MountResult::SourceUnusable;
    }
    m_state = std::make_unique<MountState>(m_settings, m_hook, sourceFd);

    // No default_permissions: the kernel would then need every directory's
    // attributes afresh on each path walk (attributes are never cached here),
    // which costs several round trips per name. Without allow_other only the
    // mounting user reaches the mount, and its requests are performed with
    // that user's own rights on SOURCE, so the modes are enforced there.
    // The device column of the mount table shows the drive letter of the
    // mount's canonical paths in front of SOURCE: "C:/home/ann/private".
    const std::string device = std::string(1, static_cast<char>('A' + m_settings.drive - 1)) + ":" + m_settings.source;
    std::string options = "subtype=kl386,fsname=" + escapedOption(device);
    if (m_settings.debug) options += ",debug";
    std::vector<std::string> words = {"kl386", "-o", options};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = makeOperations();
    m_fuse = fuse_new(&args, &ops, sizeof ops, m_state.get());
    fuse_opt_free_args(&args);
    if (!m_fuse) {
        m_lastError = EINVAL;
        return MountResult::MountFailed;
    }
    m_state->fuse = m_fuse;
    if (fuse_mount(m_fuse, m_settings.mountPoint.c_str()) != 0) {
        m_lastError = errno;
        return MountResult::MountFailed;
    }
    m_mounted = true;
    return MountResult::Mounted;
}

int FuseMount::serve() {
    if (!m_mounted) return 1;
    fuse_session* session = fuse_get_session(m_fuse);
    if (fuse_set_signal_handlers(session) != 0) return 1;
    LoopSettings loop;
    loop.threads = m_settings.maxThreads;
    loop.spin = m_settings.spin;
    const int rc = serveRequests(session, loop);
    if (rc != 0) std::fprintf(stderr, "kl386: serving requests failed: %s\n", std::strerror(rc));
    fuse_remove_signal_handlers(session);
    return rc == 0 ? 0 : 1;
}

}  // namespace platform::fuse_backing
