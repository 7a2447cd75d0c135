// The callbacks that go through the file-system hook: opens, reads, writes,
// truncates, closes, and the sizes that stat shows.
#include "platform/fuse/MountState.h"

#include "platform/fuse/CallerCredentials.h"

#include "platform/linux/UniqueFd.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace platform::fuse_backing {

namespace {

// The names the program opens at the root of a mount to tell the driver that
// it is running or has ended. The kernel asks for a name before it opens it,
// so these two must exist for the open to reach the driver even when SOURCE
// has no such file; the open itself then fails as the file system below
// decides (ENOENT), after the driver has seen it.
constexpr const char* kMarkerNames[] = {"/RWTKTGD.691", "/RWTKTGD.690"};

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
        linux_backing::UniqueFd fd(SourceFileSystem::openToReadStart(m_dirFd, m_name));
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

// Who an open is for: the kernel, or the mount itself (a truncate by name, a
// regular file made by mknod), whose opens never use the page cache.
enum class OpenFor : std::uint8_t { Kernel, Mount };

// A file of several names changed through one: the kernel keeps each name's
// attributes and pages apart, and a change through one reaches none of the
// others, where on the file system below they are one file. Every name it
// holds is looked up afresh at its next use (its attributes with it), and
// what it caches for the names that other opens of the file use is dropped,
// before the change is answered (bounded, as below).
void otherNamesChanged(MountState& mount, const OpenFile& file) {
    if (mount.epochNotices.load(std::memory_order_acquire) == 1) (void)dropAllNames(mount);
    for (const std::string& path : mount.cached.otherNames(file.id, file.systemFileNumber))
        (void)mount.notices.dropAndWait(path, std::chrono::milliseconds(200));
}

// Whether the file of `file` has several names: as known at the open, or,
// once a link has been made through the mount since, as SOURCE counts its
// links now (looked at once per link made, by one of the changes that come
// side by side).
bool hasSeveralNames(MountState& mount, OpenFile& file) {
    if (file.severalNames.load(std::memory_order_acquire)) return true;
    std::uint64_t seen = file.linksSeen.load(std::memory_order_acquire);
    const std::uint64_t made = mount.linksMade.load(std::memory_order_acquire);
    if (made == seen || file.id.inode == 0 || !file.linksSeen.compare_exchange_strong(seen, made)) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || st.st_nlink < 2) return false;
    mount.cached.addName(file.id, file.systemFileNumber, file.path.mountPath());
    file.severalNames.store(true, std::memory_order_release);
    return true;
}

// After a write or a change of length through `file`: the other names of a
// file of several names are brought in line first. Then, through an open
// that bypasses the page cache, pages that other opens cached of the same
// file may be stale, and when they see it the other way (plain against
// stored) the kernel cannot tell which of them; all of the file's pages go.
void changedBeside(MountState& mount, OpenFile& file) {
    if (hasSeveralNames(mount, file)) otherNamesChanged(mount, file);
    if (file.cached) return;
    mount.cached.forget(file.id);
    const std::string path = mount.cached.cachedPath(file.id);
    // Bounded: the pages may be held by reads that wait for the driver.
    if (!path.empty()) (void)mount.notices.dropAndWait(path, std::chrono::milliseconds(200));
}

// Whether an open uses the page cache. Served files do so while every
// process that is not exempt sees them alike (ViewState::uniformBesideExempt):
// an exempt process sees them as stored through opens of its own, which
// never use the cache, so the cached pages stay plain. Its stats still set
// the kernel's one size per file to the stored size for a while; a page
// written back then is cut to the plain length (kl386Write), and a read
// that comes short sets the size back. Of the others an open is admitted
// unless opens of the other view hold the file's cache (CachedOpens).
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
    // Before the stat: a link made after it is looked at again.
    file.linksSeen.store(mount.linksMade.load(std::memory_order_acquire), std::memory_order_relaxed);
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    file.id = CachedOpens::FileId{st.st_dev, st.st_ino};
    fi->direct_io = 1;
    if (st.st_nlink > 1) {
        mount.cached.addName(file.id, file.systemFileNumber, mountPath);
        file.severalNames.store(true, std::memory_order_release);
    }
    // Even without the cache an open may fill it (a private mapping).
    const auto withoutCache = [&] {
        mount.cached.beginUncached(file.id);
        file.uncached = true;
    };
    if (ownView || file.direct || (served && !view.uniformBesideExempt)) return withoutCache();
    file.view = served ? CachedOpens::View::Served : CachedOpens::View::Stored;
    const CachedOpens::Admission admission = mount.cached.admit(st, file.view, mountPath);
    if (admission == CachedOpens::Admission::Refused) return withoutCache();
    file.cached = true;
    fi->direct_io = 0;
    // The first open of its view drops what the cache holds (it may be of
    // the other view, or older than a change made beside the mount) unless
    // it is known to hold this version of the file; the next ones keep what
    // the first keeps right. A file of several names has a page cache for
    // each name in the kernel, which the others' writes do not reach: its
    // opens always drop it.
    fi->keep_cache = admission != CachedOpens::Admission::First && st.st_nlink == 1 ? 1 : 0;
}

int closeThroughHook(OpenFile& file, std::uint8_t kind);

// An open by a hidden name, announced to RemovedOpens from before it begins
// until it is counted or has failed: the name stays meanwhile.
class HiddenOpening {
public:
    HiddenOpening(MountState& mount, const char* path) {
        if (!isHiddenName(path)) return;
        m_removed = &mount.removed;
        m_name = relative(path);
        m_removed->openingBegins(m_name);
    }
    ~HiddenOpening() {
        if (m_removed) m_removed->openingEnds(m_name);
    }
    HiddenOpening(const HiddenOpening&) = delete;
    HiddenOpening& operator=(const HiddenOpening&) = delete;

private:
    RemovedOpens* m_removed = nullptr;
    std::string m_name;
};

// Opens a file through the hook and stores the open in `fi`.
int openThroughHook(const char* path, int flags, mode_t mode, fuse_file_info* fi, OpenFor openFor = OpenFor::Kernel) {
    MountState& mount = state();
    const HiddenOpening opening(mount, path);
    auto file = std::make_unique<OpenFile>();
    file->systemFileNumber = mount.newFileNumber();
    file->path = ParsedPath::fromMountPath(path);
    file->append = (flags & O_APPEND) != 0;
    file->direct = (flags & O_DIRECT) != 0;
    FileRequest request;
    request.flags = static_cast<std::uint8_t>(flags & O_ACCMODE);
    // O_TRUNC goes to the driver with the open: it decides whether the cut
    // keeps a header (served), does not happen (refused) or is plain.
    request.openFlags = flags & ~O_ACCMODE;
    request.createMode = mode;
    request.parsedPath = &file->path;
    request.systemFileNumber = file->systemFileNumber;
    request.caller = caller(CallerName::Process);
    const int rc = mount.hook.onRequest(FileFunction::Open, mount.drive, request, mount.below);
    if (rc != 0) {
        // A marker's open fails below, after the driver has changed the view.
        (void)followView(mount);
        return fromHook(rc);
    }
    file->fd = static_cast<int>(request.fileHandle);
    // The open exists now, in the driver's table and below: should anything
    // fail before the kernel has it, it is closed again through the hook.
    try {
        chooseCaching(mount, *file, path ? path : "", request.callerOwnView || openFor == OpenFor::Mount, fi);
    } catch (...) {
        (void)guarded("open", [&] { return fromHook(closeThroughHook(*file, kCloseFinal)); });
        throw;
    }
    if (file->id.inode != 0) {
        mount.removed.opened(file->id);
        file->counted = true;
    }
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
    request.caller = caller(CallerName::Thread);
    return request;
}

int closeThroughHook(OpenFile& file, std::uint8_t kind) {
    MountState& mount = state();
    FileRequest request = requestOn(file);
    request.flags = kind;
    // The version the cache holds as the open ends.
    struct stat st {};
    timespec now{};
    const bool known = kind == kCloseFinal && file.cached && ::fstat(file.fd, &st) == 0;
    if (known) ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (kind == kCloseFinal) mount.readAhead.closing(file.fd);
    const int rc = mount.hook.onRequest(FileFunction::Close, mount.drive, request, mount.below);
    if (kind == kCloseFinal && file.severalNames.exchange(false, std::memory_order_acq_rel))
        mount.cached.removeName(file.id, file.systemFileNumber);
    if (kind == kCloseFinal && file.cached) {
        mount.cached.release(file.id, file.view, known ? &st : nullptr, now);
        file.cached = false;
    }
    if (kind == kCloseFinal && file.uncached) {
        mount.cached.endUncached(file.id);
        file.uncached = false;
    }
    if (kind == kCloseFinal && file.counted) {
        file.counted = false;
        mount.removed.closed(file.id);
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

// The size of the file as `file` sees it now: the plain size of a served
// open.
std::int64_t sizeSeenBy(MountState& mount, const OpenFile& file) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    SizeQuery query;
    query.drive = mount.drive;
    query.parsedPath = &file.path;
    query.caller = caller(CallerName::Thread);
    query.storedSize = st.st_size;
    query.systemFileNumber = file.systemFileNumber;
    OpenHeader header(file.fd);
    return mount.hook.presentedSize(query, header);
}

// The bytes a read or write moved, as libfuse expects them: never more than
// were asked for (libfuse would send bytes from beyond its buffer).
int transferred(const FileRequest& request, size_t size) {
    if (request.length > size) {
        logFailure("a transfer", "the driver reported more bytes than were asked for");
        return -EIO;
    }
    return static_cast<int>(request.length);
}

}  // namespace

namespace {

// The name of a hidden file libfuse may be about to rename a file to, noted
// in the request that asked for it.
struct NotedName {
    std::uint64_t request = 0;
    std::string path;
};
thread_local NotedName t_noted;

}  // namespace

bool isHiddenName(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return slash && std::strncmp(slash + 1, ".fuse_hidden", 12) == 0;
}

void notedMissing(const char* path) {
    const std::uint64_t request = CallerCredentials::performedRequest();
    if (request == 0 || !isHiddenName(path)) return;
    t_noted.request = request;
    t_noted.path = path;
}

bool hidesAsRemoved(const char* path) {
    const std::uint64_t request = CallerCredentials::performedRequest();
    return request != 0 && t_noted.request == request && path && t_noted.path == path;
}

void removeHidden(MountState& mount, const RemovedOpens::FileId& file, const std::string& name) {
    // Only the file that was hidden: a program may have put another there.
    const SourceName hidden(mount.below.sourceFd(), name.c_str());
    struct stat st {};
    if (::fstatat(hidden.dirFd(), hidden.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(RemovedOpens::FileId::of(st) == file))
        return;
    if (::unlinkat(hidden.dirFd(), hidden.name(), 0) != 0 && errno != ENOENT)
        logFailure("removing a hidden file", std::strerror(errno));
}

namespace {

// The kernel's notice that drops every name it caches, so that the next use
// of each looks it up again (and takes its attributes anew). Not known to
// libfuse 3.14; its number in the kernel's protocol 7.44.
constexpr std::int32_t kNotifyIncreaseEpoch = 8;

}  // namespace

bool dropAllNames(MountState& mount) {
    fuse_session* session = fuse_get_session(mount.fuse);
    if (!session) return false;
    struct {
        std::uint32_t len;
        std::int32_t error;
        std::uint64_t unique;
    } notice{16, kNotifyIncreaseEpoch, 0};
    return ::write(fuse_session_fd(session), &notice, sizeof notice) == static_cast<ssize_t>(sizeof notice);
}

namespace {

// How long the kernel may keep a file's attributes, and that a name is
// missing, while every process sees files alike: libfuse's own default, as
// other FUSE file systems keep them. Whatever changes through the mount the
// kernel learns at once (a name made, a size written); a change made in
// SOURCE beside the mount shows within this second, as through bindfs. Not
// longer: the attributes of a file changed beside the mount would then be
// stale for longer than a user waits before looking again.
constexpr double kSharedAttributeSeconds = 1.0;

// libfuse reads the timeouts at every reply, on the threads that serve
// requests, as plain doubles; they are written here only when the view
// changes, whole (aligned 8-byte stores). A missing name is the same for
// every process, but it is kept no longer than the attributes beside it.
void setAttributeTimeout(MountState& mount, double seconds) {
    fuse_config* const config = mount.config.load(std::memory_order_acquire);
    std::atomic_ref<double>(config->attr_timeout).store(seconds, std::memory_order_relaxed);
    std::atomic_ref<double>(config->negative_timeout).store(seconds, std::memory_order_relaxed);
}

}  // namespace

// The driver's view now. When it has changed since the kernel's caches were
// last brought in line (a process became exempt or ceased to be, settings,
// the service switched):
// - attributes are cached only while every process sees files alike: the
//   timeout goes first, then every name the kernel holds is dropped, so
//   that each is looked up afresh for the process that asks (the kernel
//   also discards answers to requests made before the notice);
// - every file with cached opens is dropped once: its dirty pages are
//   written back while the size the kernel holds is still the one they were
//   written for, and what is read next is read anew.
// Without the kernel's epoch notice attributes are never cached.
ViewState followView(MountState& mount) {
    ViewState view = mount.hook.viewState();
    if (view.generation == mount.seenGeneration.load(std::memory_order_acquire) &&
        mount.epochNotices.load(std::memory_order_acquire) >= 0)
        return view;
    // Changes are brought in line one at a time, each with the view as it
    // is by then, so that a later one is never overtaken by an earlier. The
    // pages are dropped by the notices' thread, after the lock is let go and
    // without waiting: the kernel may have to wait for reads and writes of
    // them that other requests are serving, and those requests may come
    // here too (an open, a stat) before they end. The first open of a view
    // drops the file's pages itself (keep_cache 0).
    std::vector<std::string> toDrop;
    {
        std::lock_guard lock(mount.viewMutex);
        view = mount.hook.viewState();
        int epoch = mount.epochNotices.load(std::memory_order_acquire);
        if (epoch < 0) {
            // Tried once, from the first request: the session is set up by then.
            epoch = mount.config.load(std::memory_order_acquire) != nullptr && dropAllNames(mount) ? 1 : 0;
            if (epoch == 1) setAttributeTimeout(mount, view.uniform ? kSharedAttributeSeconds : 0);
            mount.epochNotices.store(epoch, std::memory_order_release);
        }
        if (view.generation != mount.seenGeneration.load(std::memory_order_acquire)) {
            if (epoch == 1) {
                setAttributeTimeout(mount, view.uniform ? kSharedAttributeSeconds : 0);
                (void)dropAllNames(mount);
            }
            mount.cached.forgetAll();
            toDrop = mount.cached.cachedPaths();
            mount.seenGeneration.store(view.generation, std::memory_order_release);
        }
    }
    for (const std::string& path : toDrop) mount.notices.drop(path);
    return view;
}

void dropCache(MountState& mount, const std::string& path) {
    // A name the kernel no longer knows has nothing cached.
    (void)fuse_invalidate_path(mount.fuse, path.c_str());
}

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

namespace {

// The links a regular file removed while open shows (RemovedOpens::linksToHide).
void hideRemovedLink(MountState& mount, struct stat* st) {
    st->st_nlink -= mount.removed.linksToHide(RemovedOpens::FileId::of(*st), st->st_nlink);
}

}  // namespace

// libfuse asks for a node's attributes by its path, but for requests the
// kernel makes through an open (a seek to the end), which carry the open:
// those are answered from the open itself. fstat, fchmod, futimens and
// fchown come by the node's path; a removed file keeps its hidden name for
// as long as an open of it lasts or is under way (RemovedOpens).
int kl386Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return guarded("getattr", [&] {
        MountState& mount = state();
        (void)followView(mount);
        if (fi) {
            OpenFile& file = *openFile(fi);
            if (::fstat(file.fd, st) != 0) return negativeErrno();
            if (S_ISREG(st->st_mode)) {
                hideRemovedLink(mount, st);
                SizeQuery query;
                query.drive = mount.drive;
                query.parsedPath = &file.path;
                query.caller = caller(CallerName::Process);
                query.storedSize = st->st_size;
                query.systemFileNumber = file.systemFileNumber;
                OpenHeader header(file.fd);
                st->st_size = static_cast<off_t>(mount.hook.presentedSize(query, header));
            }
            return 0;
        }
        const SourceName name(mount.below.sourceFd(), relative(path));
        if (const int error = name.error() ? name.error()
                                           : presentedAttributes(name.dirFd(), name.name(), path ? path : "",
                                                                 caller(CallerName::Process), st)) {
            if (error == ENOENT) notedMissing(path);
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
        if (S_ISREG(st->st_mode) && isHiddenName(path)) hideRemovedLink(mount, st);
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
            return fromHook(closeThroughHook(*file, kCloseFinal));
        }
        const SourceName name = sourceName(path);
        return ::mknodat(name.dirFd(), name.name(), mode, device) ? negativeErrno() : 0;
    });
}

int kl386Truncate(const char* path, off_t size, fuse_file_info* fi) {
    return guarded("truncate", [&] {
        if (size < 0) return -EINVAL;
        if (fi) return fromHook(truncateThroughHook(*openFile(fi), size));
        // By name: an open, a truncate and a close through the hook, so the
        // driver decides on the file as for any other open. For writing
        // only: truncate(2) asks no right to read the file.
        fuse_file_info own{};
        const int rc = openThroughHook(path, O_WRONLY, 0, &own, OpenFor::Mount);
        if (rc != 0) return rc;
        std::unique_ptr<OpenFile> file(openFile(&own));
        const int cut = truncateThroughHook(*file, size);
        const int closed = closeThroughHook(*file, kCloseFinal);
        return fromHook(cut ? cut : closed);
    });
}

// The kernel opens a node that it found by name a moment before. When the
// file has gone since (another process removed it, or the last close of a
// removed file took its hidden name), ENOENT would fail an open that on a
// local disk finds the name free and makes the file anew (O_CREAT), or
// fails only then. ESTALE has the kernel look the name up once more and
// open, or create, whatever it finds there. Not for the markers: the driver
// must see each of their opens once.
int kl386Open(const char* path, fuse_file_info* fi) {
    return guarded("open", [&] {
        const int rc = openThroughHook(path, fi->flags, 0, fi);
        return rc == -ENOENT && !isMarkerPath(path) ? -ESTALE : rc;
    });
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
        if (rc != 0) return fromHook(rc);
        mount.readAhead.read(file.fd, offset, request.length);
        return transferred(request, size);
    });
}

int kl386Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded("write", [&] {
        MountState& mount = state();
        OpenFile& file = *openFile(fi);
        FileRequest request = requestOn(file);
        request.position = offset;
        // The fd below never has O_APPEND (the driver writes at positions it
        // shifts itself); appending means writing at the end as the
        // application sees it.
        if (file.append) request.position = sizeSeenBy(mount, file);
        request.length = static_cast<std::uint32_t>(size);
        if (fi->writepage) {
            // A page of a shared mapping written back: the kernel cuts it at
            // the size it holds for the file, which an exempt process's stat
            // may have set to the stored size, a header longer. A mapping
            // never changes a file's length: what lies beyond the end as
            // this open sees it is left out, and counted as written.
            const std::int64_t end = sizeSeenBy(mount, file);
            if (offset >= end) return static_cast<int>(size);
            if (offset + static_cast<std::int64_t>(size) > end) request.length = static_cast<std::uint32_t>(end - offset);
        }
        const std::uint32_t asked = request.length;
        // libfuse hands the data in its own receive buffer, which is writable;
        // the driver transforms it in place and restores it before returning.
        request.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(buffer));
        const int rc = mount.hook.onRequest(FileFunction::Write, mount.drive, request, mount.below);
        if (rc != 0) return fromHook(rc);
        if (fi->writepage && request.length == asked) request.length = static_cast<std::uint32_t>(size);
        changedBeside(mount, file);
        // A direct write is answered once its data are on the disk, as
        // O_DIRECT on SOURCE would have it (the file's size and other
        // metadata no more than there).
        if (file.direct &&
            ::sync_file_range(file.fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return negativeErrno();
        return transferred(request, size);
    });
}

int kl386Flush(const char*, fuse_file_info* fi) {
    return guarded("flush", [&] { return fromHook(closeThroughHook(*openFile(fi), kCloseNotFinal)); });
}

int kl386Release(const char*, fuse_file_info* fi) {
    return guarded("release", [&] {
        std::unique_ptr<OpenFile> file(openFile(fi));
        fi->fh = 0;
        return fromHook(closeThroughHook(*file, kCloseFinal));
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

}  // namespace platform::fuse_backing
