#pragma once
// The libfuse3 binding of the file-system hook: a mount that presents the
// directory SOURCE at MOUNTPOINT. Every open, read, write, close and truncate
// becomes a request record for the hook (platform/FileSystemHook.h); every
// other operation (listing, directories, renames, removal, permissions,
// times, fsync, locks, extended attributes, statfs, links) passes straight
// through to SOURCE, relative to a descriptor of SOURCE held open for the
// life of the mount.
//
// The mount shows in /proc/self/mounts as type "fuse.kl386", with the drive
// letter of its canonical paths and SOURCE as its device name ("C:/data").
// Without allow_other among the options it is private to the user who
// mounted it, and every request is performed with that user's rights on
// SOURCE, whose modes decide what is allowed. With allow_other (which comes
// with default_permissions) the kernel checks every request of every user
// against the modes and owners the mount shows; a mount of root's then
// performs each request with its caller's credentials (actAsCaller), so
// that files are created, changed and refused as on SOURCE itself.
//
// Page cache: what a file reads as depends on who asks (a process the driver
// exempts sees files as stored, every other one sees served files decrypted
// and 40 bytes shorter), while the kernel keeps one page cache and one size
// per file. While every process that is not exempt sees files alike (the
// service on, no program-only rule), its served opens use the page cache
// like plain ones, so
// shared mappings work and warm reads never reach the mount; the cache is
// dropped at a file's first open and whenever it may no longer hold what its
// readers are to see (CachedOpens.h: a write beside it by an open of the
// other view, a change of the driver's view). Opens that would mix the two
// views in one cache, an exempt process's opens, and served opens while the
// view is not uniform beside the exempt processes bypass the page cache
// (direct_io): there the kernel refuses shared mappings (ENODEV), and
// private mappings, read and write work. An exempt process's stat gives the
// kernel the stored size for a while: pages written back from the cache are
// cut at the plain end (HookOperations.cpp). Attributes follow the same rule: while every process sees files
// alike the kernel keeps them for a second, and when that ends it drops every
// name it holds (HookOperations.cpp), so that each stat is answered for the
// process that asks. A change made below the mount, beside it, shows within
// that second. A listing hands the kernel every entry's attributes as the
// listing process is to see them (readdirplus), so that its stats need no
// lookup first, unless it listed the unchanged directory a moment ago
// (KeptListings): then the kernel lists it again from its own copy of that
// listing, without asking the mount. The first bytes a stat needs are kept
// per version of a file (HeaderCache).

#include "platform/FileSystemHook.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct fuse;

namespace platform::fuse_backing {

struct MountSettings {
    std::string source;
    std::string mountPoint;
    std::uint8_t drive = 3;  // the canonical paths' drive letter, 1 = A, 3 = C
    unsigned maxThreads = 16;
    // How long a thread that has answered a request keeps looking for the
    // next before it sleeps (RequestLoop.h); 0 never.
    std::chrono::microseconds spin{50};
    bool debug = false;      // libfuse's request trace on standard error
    // Further mount options for libfuse and the kernel, comma-separated, as
    // -o takes them ("allow_other,default_permissions,ro").
    std::string options;
    // Each request is performed with the file-system credentials of the
    // process that made it (RequestLoop.h); for a mount of root's that other
    // users reach.
    bool actAsCaller = false;
};

struct MountState;

class FuseMount {
public:
    enum class [[nodiscard]] MountResult {
        Mounted,
        SourceUnusable,  // SOURCE is missing or not a directory (errno in lastError)
        MountFailed,     // libfuse could not mount at MOUNTPOINT
    };

    FuseMount(MountSettings settings, FileSystemHook& hook);
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    // Unmounts when still mounted.
    ~FuseMount();

    MountResult mount();
    // Serves requests on several threads (RequestLoop.h) until the mount is
    // unmounted (fusermount3 -u) or SIGINT, SIGTERM or SIGHUP arrives. 0
    // after a clean end.
    int serve();
    // Brings what the kernel caches of the mount in line with how the hook
    // sees files now (FileSystemHook::viewState), for a change that reached
    // the hook by another way than the mount (the control channel). Any
    // thread, once mount() has succeeded.
    void followHookView();

    int lastError() const { return m_lastError; }

private:
    MountSettings m_settings;
    FileSystemHook& m_hook;
    std::unique_ptr<MountState> m_state;
    ::fuse* m_fuse = nullptr;
    bool m_mounted = false;
    int m_lastError = 0;
    // The kernel's number of the mount's connection (its device's minor
    // number), -1 when unknown: /sys/fs/fuse/connections/N.
    long m_connection = -1;
};

}  // namespace platform::fuse_backing
