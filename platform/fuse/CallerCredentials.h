#pragma once
// Performing a request as the process that made it. A mount of root's that
// other users reach (allow_other) would otherwise create every file as root
// and pass every check of the file system below as root. For the life of a
// CallerCredentials the calling thread's file-system user and group and its
// supplementary groups are those of the request's caller (from the
// request's header and /proc/PID/status); the destructor puts the thread's
// own back. The credentials of a thread are its own (setfsuid, setfsgid and
// the raw setgroups system call touch only the calling thread), so threads
// performing requests of different users at once do not disturb each other.
//
// The kernel has checked the request already (default_permissions comes with
// allow_other); the file system below checks it once more, with the same
// credentials, and gives new files their owner as it would to the caller.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct fuse_buf;

namespace platform::fuse_backing {

class CallerCredentials {
public:
    // Takes the credentials of the caller of the request in `buffer`; does
    // nothing for a buffer without a request header, for a caller of this
    // process's own user and group, or when `enabled` is false.
    CallerCredentials(const fuse_buf& buffer, bool enabled);
    ~CallerCredentials();
    CallerCredentials(const CallerCredentials&) = delete;
    CallerCredentials& operator=(const CallerCredentials&) = delete;

    bool switched() const { return m_switched; }
    // Whether the calling thread acts with a caller's credentials now (in
    // the life of a CallerCredentials that switched, outside OwnRights).
    static bool actingAsCaller();
    // The kernel's number of the request the calling thread performs (in
    // the life of a CallerCredentials, enabled or not), 0 outside one.
    static std::uint64_t performedRequest();

    // The supplementary groups in /proc/PID/status ("Groups:"), nothing when
    // it cannot be read.
    static std::vector<gid_t> groupsOf(pid_t pid);

private:
    bool m_switched = false;
};

// For one step of a request performed as its caller, the process's own
// file-system user and group again; the caller's come back with the scope's
// end.
class OwnRights {
public:
    OwnRights();
    ~OwnRights();
    OwnRights(const OwnRights&) = delete;
    OwnRights& operator=(const OwnRights&) = delete;

private:
    uid_t m_uid;
    gid_t m_gid;
    bool m_wasActing;
};

// The name in /proc of the inode that `fd` holds: it leads to that inode
// itself, never through a name that may have been swapped since the open.
std::string descriptorPath(int fd);

// A second open, with `flags`, of the inode that `fd` holds, made with the
// process's own file-system rights whoever the thread acts for: the caller
// was checked for the open `fd` is (the kernel's default_permissions and the
// open below as the caller), and the mount needs more of the same file for
// itself (the header of a file opened for writing only). Leaves the access
// time alone where the kernel allows it (O_NOATIME). What it reads through
// the second open is its own and never reaches the caller. -1 with errno
// set.
int reopenWithOwnRights(int fd, int flags);

}  // namespace platform::fuse_backing
