#pragma once
// What every callback of the mount shares: the per-mount state (reached
// through FUSE's user-data pointer), the per-open state of files and
// directories (in fuse_file_info::fh), the caller of a request, and the one
// wrapper that turns a callback's outcome into what libfuse expects.
// Internal to the binding.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif

#include "platform/FileSystemHook.h"
#include "platform/fuse/CacheNotices.h"
#include "platform/fuse/CachedOpens.h"
#include "platform/fuse/FuseMount.h"
#include "platform/fuse/HeaderCache.h"
#include "platform/fuse/KeptListings.h"
#include "platform/fuse/ReadAhead.h"
#include "platform/fuse/RemovedOpens.h"
#include "platform/fuse/SourceFileSystem.h"
#include "platform/fuse/SourceName.h"
#include "platform/linux/ProcFsIdentity.h"

#include <fuse.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace platform::fuse_backing {

struct MountState;
void dropCache(MountState& mount, const std::string& path);
// A hidden file removed while open, once its last open has gone: removed
// from SOURCE by its SOURCE-relative `name`, when that still names `file`.
// Called by RemovedOpens under its lock, and by kl386Rename for a file
// hidden after its last close (HookOperations.cpp).
void removeHidden(MountState& mount, const RemovedOpens::FileId& file, const std::string& name);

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
    // The opens of each stored file, and the hidden names of files removed
    // while open (RemovedOpens.h).
    RemovedOpens removed{
        [this](const RemovedOpens::FileId& file, const std::string& name) { removeHidden(*this, file, name); }};
    // Directories listed a moment ago: a little less than the kernel keeps
    // attributes (HookOperations.cpp).
    KeptListings listings{std::chrono::milliseconds(800)};
    // The generation of the driver's view (ViewState) that the page cache
    // has last been brought in line with.
    std::atomic<std::uint64_t> seenGeneration{0};
    // Set once before the first request: for the kernel's cache notices, and
    // libfuse's settings, whose attribute timeout follows the driver's view.
    ::fuse* fuse = nullptr;
    // Written by the first request's thread; read by the control thread too.
    std::atomic<fuse_config*> config{nullptr};
    // Whether the kernel drops every name it caches at one notice (its
    // entries' epoch, Linux 6.16): only then are attributes cached while
    // every process sees files alike. -1 until the first request has tried.
    std::atomic<int> epochNotices{-1};
    // Whether replies to directory opens can carry the kernel's caching
    // flags (installReplyFlags); set once before the first request.
    bool replyFlags = false;
    // Held while a change of the driver's view is brought in line.
    std::mutex viewMutex;
    // Sends the notices that drop files' pages (declared after what its
    // thread uses, so that it ends first).
    CacheNotices notices{[this](const std::string& path) { dropCache(*this, path); }};
    // SOURCE read ahead of readers in order; every open's descriptor is
    // announced to it before it is closed.
    ReadAhead readAhead;
    // Links made through the mount: an open made before one may be of a
    // file that has several names since.
    std::atomic<std::uint64_t> linksMade{0};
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

// Per-file state of one open, in fuse_file_info::fh.
struct OpenFile {
    int fd = -1;
    std::uint32_t systemFileNumber = 0;
    ParsedPath path;
    bool append = false;
    // Opened with O_DIRECT: the program wants its writes on the disk when
    // they are answered, and nothing of the file kept in the kernel's cache.
    // SOURCE is never opened so (SourceFileSystem.h); the binding keeps
    // that promise itself.
    bool direct = false;
    // The stored file, and whether this open reads and writes through the
    // page cache (admitted to CachedOpens with `view`).
    CachedOpens::FileId id;
    bool cached = false;
    bool uncached = false;  // counted by CachedOpens as an open without the cache
    CachedOpens::View view = CachedOpens::View::Stored;
    bool counted = false;  // counted by RemovedOpens under `id`
    // The file has several names: this open is named in CachedOpens. Known
    // at the open, or at a change through it after a link was made
    // (MountState::linksMade, as last seen here); writes through one open
    // may come side by side.
    std::atomic<bool> severalNames{false};
    std::atomic<std::uint64_t> linksSeen{0};
};

// One open directory, in fuse_file_info::fh. Its path is the one it was
// opened by: a listing names its entries by it, for the driver's decisions
// on their sizes (a directory renamed while it is listed keeps the old one
// until it is opened again).
struct OpenDirectory {
    DIR* dir = nullptr;
    std::string path;
    // The directory as it was when its listing began, while the listing
    // goes on with every entry's attributes (KeptListings); whether the
    // listing goes without them, the kernel holding them from the last.
    bool listing = false;
    bool known = false;
    struct stat listed {};
    KeptListings::Clock::time_point began;
    struct timespec wallBegan {};
};

// libfuse hides a file removed while open by a stat of a hidden name that
// must be missing, then a rename to it, within the one request (an unlink,
// or a rename over the open file); a program's own rename asks no stat
// first in its request. The stat's callback notes the missing name; the
// rename's callback asks whether this request noted `path`.
void notedMissing(const char* path);
// Whether `path` has a hidden file's name.
bool isHiddenName(const char* path);
bool hidesAsRemoved(const char* path);

inline MountState& state() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

inline OpenFile* openFile(const fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

inline OpenDirectory* openDirectory(const fuse_file_info* fi) { return reinterpret_cast<OpenDirectory*>(fi->fh); }

// SOURCE-relative form of a mount path: "/" is ".", "/a/b" is "a/b". A
// request without a path (a node libfuse no longer names) gets "", which
// names nothing to the *at calls: they fail with ENOENT.
inline const char* relative(const char* path) {
    if (path == nullptr) return "";
    while (*path == '/') ++path;
    return *path ? path : ".";
}

// The name of a mount path below SOURCE, for the *at calls (SourceName.h):
// a short path relative to SOURCE's descriptor, a long one in its own
// directory. A directory on the way that cannot be reached answers the
// request (its errno value, through the callback's guard). The name points
// into `path`.
inline SourceName sourceName(const char* path) {
    SourceName name(state().below.sourceFd(), relative(path));
    if (name.error() != 0) throw std::system_error(name.error(), std::generic_category());
    return name;
}

// Who a request is told to come from. libfuse names the thread that made
// it. Opens and stats name its process, which the driver's exemptions and
// program checks are about; requests on an open file name the thread: the
// driver decides nothing by their caller, and every read and write is
// spared the lookup.
enum class CallerName : std::uint8_t { Process, Thread };

inline RequestCaller caller(CallerName name) {
    const fuse_context* context = fuse_get_context();
    RequestCaller who;
    const auto thread = static_cast<std::uint32_t>(context->pid);
    who.pid = name == CallerName::Process ? state().processes.processOf(thread) : thread;
    who.uid = context->uid;
    who.gid = context->gid;
    return who;
}

// The kernel takes error values below 512 only: above lie its own restart
// codes, and a reply it refuses leaves the program waiting for an answer
// that never comes, beyond the reach of any signal.
inline constexpr int kLargestReplyErrno = 511;

inline void logFailure(const char* operation, const char* what) noexcept {
    // Names of operations and exception texts only: never a file's bytes.
    std::fprintf(stderr, "kl386: %s failed: %s\n", operation, what);
}

// The one place where a callback's outcome becomes what libfuse expects: a
// result >= 0, or -errno. Anything thrown is logged and answered with EIO
// (`failure` for a callback whose result is not a number).
template <typename Result, typename Body>
Result guardedAs(const char* operation, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::system_error& e) {
        // An expected failure carried as an exception: its errno stands.
        // On Linux the system category's values are errno values too.
        if constexpr (std::is_same_v<Result, int>) {
            const int value = e.code().value();
            const bool errnoValue =
                e.code().category() == std::generic_category() || e.code().category() == std::system_category();
            if (errnoValue && value > 0 && value <= kLargestReplyErrno) return -value;
        }
        logFailure(operation, e.what());
    } catch (const std::bad_alloc&) {
        logFailure(operation, "out of memory");
    } catch (const std::exception& e) {
        logFailure(operation, e.what());
    } catch (...) {
        logFailure(operation, "unknown exception");
    }
    return failure;
}

template <typename Body>
int guarded(const char* operation, Body&& body) noexcept {
    return guardedAs<int>(operation, -EIO, std::forward<Body>(body));
}

inline int negativeErrno() { return -errno; }

// A hook's result (0 or a positive errno value) as libfuse's: 0 or -errno.
// Any other value is a fault of the hook: logged, and answered with EIO.
inline int fromHook(int result) noexcept {
    if (result == 0) return 0;
    if (result > 0 && result <= kLargestReplyErrno) return -result;
    logFailure("a request", "the driver answered with an impossible error value");
    return -EIO;
}

// The attributes of `name` in `dirFd` (the node at `mountPath`, relative to
// the mount's root) as the calling process is to see them: as stored, with a
// regular file's size as the driver presents it to that process. 0 or an
// errno value.
int presentedAttributes(int dirFd, const char* name, std::string_view mountPath, const RequestCaller& who,
                        struct stat* st);

// Drops what the kernel caches of the file at `path` (HookOperations.cpp).
// Waits for the file's pages that are being read or written: only the
// thread of MountState::notices calls it.
void dropCache(MountState& mount, const std::string& path);
// Brings what the kernel caches in line with the driver's view now; any
// thread (HookOperations.cpp).
ViewState followView(MountState& mount);
// Has the kernel drop every name it caches, and with them the attributes it
// keeps of each (its entries' epoch notice); false where it cannot. Any
// thread (HookOperations.cpp).
bool dropAllNames(MountState& mount);

// Has the session's replies to directory opens carry the caching flags
// that kl386Opendir chose (DirectoryListing.cpp); before the first request.
// False when libfuse refuses.
bool installReplyFlags(fuse_session* session);

// Sets up what the extended attributes need (at init, before any request).
void prepareExtendedAttributes(MountState& mount);

// The callbacks, by the file they live in.
// HookOperations.cpp: what goes through the hook.
int kl386Getattr(const char* path, struct stat* st, fuse_file_info* fi);
int kl386Mknod(const char* path, mode_t mode, dev_t device);
int kl386Truncate(const char* path, off_t size, fuse_file_info* fi);
int kl386Open(const char* path, fuse_file_info* fi);
int kl386Create(const char* path, mode_t mode, fuse_file_info* fi);
int kl386Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
int kl386Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
int kl386Flush(const char*, fuse_file_info* fi);
int kl386Release(const char*, fuse_file_info* fi);
int kl386Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi);
// PassthroughOperations.cpp: straight to SOURCE.
int kl386Access(const char* path, int mask);
int kl386Readlink(const char* path, char* buffer, size_t size);
int kl386Mkdir(const char* path, mode_t mode);
int kl386Unlink(const char* path);
int kl386Rmdir(const char* path);
int kl386Symlink(const char* target, const char* path);
int kl386Rename(const char* from, const char* to, unsigned int flags);
int kl386Link(const char* from, const char* to);
int kl386Chmod(const char* path, mode_t mode, fuse_file_info* fi);
int kl386Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
int kl386Statfs(const char*, struct statvfs* st);
int kl386Fsync(const char*, int dataOnly, fuse_file_info* fi);
int kl386Utimens(const char* path, const struct timespec times[2], fuse_file_info* fi);
// ExtendedAttributes.cpp
int kl386Setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int kl386Getxattr(const char* path, const char* name, char* value, size_t size);
int kl386Listxattr(const char* path, char* list, size_t size);
int kl386Removexattr(const char* path, const char* name);
// DirectoryListing.cpp
int kl386Opendir(const char* path, fuse_file_info* fi);
int kl386Readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                 fuse_readdir_flags flags);
int kl386Releasedir(const char*, fuse_file_info* fi);
int kl386Fsyncdir(const char*, int dataOnly, fuse_file_info* fi);

}  // namespace platform::fuse_backing
