#define FUSE_USE_VERSION 314

#include "platform/fuse/CallerCredentials.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::fuse_backing {

namespace {

// The process's own credentials, taken once: what every thread returns to.
struct OwnCredentials {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::vector<gid_t> groups;
    OwnCredentials() {
        const int count = ::getgroups(0, nullptr);
        if (count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            groups.resize(static_cast<std::size_t>(::getgroups(count, groups.data()) < 0 ? 0 : count));
        }
    }
};

const OwnCredentials& own() {
    static const OwnCredentials credentials;
    return credentials;
}

// Whether the calling thread acts with a caller's credentials now.
thread_local bool t_actingAsCaller = false;

// The kernel's number of the request the calling thread performs.
thread_local std::uint64_t t_request = 0;

// glibc's setgroups() changes every thread of the process; the system call
// changes only the calling one.
int setThreadGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

}  // namespace

std::vector<gid_t> CallerCredentials::groupsOf(pid_t pid) {
    std::vector<gid_t> groups;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return groups;
    char text[8192];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return groups;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nGroups:");
    if (!line) return groups;
    line += 8;
    while (*line != '\n' && *line != '\0') {
        char* end = nullptr;
        const unsigned long gid = std::strtoul(line, &end, 10);
        if (end == line) {
            ++line;
            continue;
        }
        groups.push_back(static_cast<gid_t>(gid));
        line = end;
    }
    return groups;
}

CallerCredentials::CallerCredentials(const fuse_buf& buffer, bool enabled) {
    if ((buffer.flags & FUSE_BUF_IS_FD) != 0 || buffer.size < sizeof(fuse_in_header)) return;
    fuse_in_header header;
    std::memcpy(&header, buffer.mem, sizeof header);
    t_request = header.unique;
    if (!enabled) return;
    const OwnCredentials& self = own();
    if (header.uid == self.uid && header.gid == self.gid) return;
    // FUSE_INIT and the like come from the kernel itself: no process.
    if (header.pid == 0) return;
    std::vector<gid_t> groups = groupsOf(static_cast<pid_t>(header.pid));
    if (groups.empty()) groups.push_back(header.gid);
    // Groups first: once the user is no longer root the thread could not
    // change them.
    if (setThreadGroups(groups) != 0) return;
    m_switched = true;
    t_actingAsCaller = true;
    ::setfsgid(header.gid);
    ::setfsuid(header.uid);
}

CallerCredentials::~CallerCredentials() {
    t_request = 0;
    if (!m_switched) return;
    const OwnCredentials& self = own();
    ::setfsuid(self.uid);
    ::setfsgid(self.gid);
    (void)setThreadGroups(self.groups);
    t_actingAsCaller = false;
}

bool CallerCredentials::actingAsCaller() { return t_actingAsCaller; }

std::uint64_t CallerCredentials::performedRequest() { return t_request; }

// setfsuid answers the previous value whatever it sets.
OwnRights::OwnRights()
    : m_uid(static_cast<uid_t>(::setfsuid(own().uid))),
      m_gid(static_cast<gid_t>(::setfsgid(own().gid))),
      m_wasActing(t_actingAsCaller) {
    t_actingAsCaller = false;
}

OwnRights::~OwnRights() {
    ::setfsgid(m_gid);
    ::setfsuid(m_uid);
    t_actingAsCaller = m_wasActing;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int reopenWithOwnRights(int fd, int flags) {
    const std::string path = descriptorPath(fd);
    std::optional<OwnRights> own;
    if (CallerCredentials::actingAsCaller()) own.emplace();
    // O_NOATIME only where the daemon owns the file or has CAP_FOWNER.
    int reopened = ::open(path.c_str(), flags | O_CLOEXEC | O_NOATIME);
    if (reopened < 0 && errno == EPERM) reopened = ::open(path.c_str(), flags | O_CLOEXEC);
    const int error = errno;
    own.reset();
    errno = error;
    return reopened;
}

}  // namespace platform::fuse_backing
