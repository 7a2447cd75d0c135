#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

constexpr std::string_view kPrefix = "tessaro-test-";

// A mount table field with its octal escapes (\040 for a blank, ...) undone.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The mount points at or below `root` in this process's mount table, the
// deepest first, so that a mount is detached before the one it sits on.
std::vector<std::string> mountsAtOrBelow(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        if (!(fields >> id >> parent >> device >> source >> point)) continue;
        point = unescaped(point);
        if (point == root || point.starts_with(root + "/")) points.push_back(point);
    }
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return points;
}

// Detaches the mount at `point` lazily: a FUSE mount whose daemon died
// answers nothing but a detach ("Transport endpoint is not connected"), and
// a live one lets go at once while whoever still uses it finishes. 0, or
// the error.
int detach(const std::string& point) {
    if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return 0;
    if (errno != EPERM) return errno;
    // Without the right to unmount, fusermount3 still detaches the user's
    // own FUSE mounts.
    const char* argv[] = {"fusermount3", "-uz", point.c_str(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, "fusermount3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return EPERM;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EPERM;
}

// Which mount a directory entry is on, by mount id where the kernel tells
// it (bind mounts of the same file system share the device) and by device
// otherwise.
struct MountOf {
    bool byId = false;
    std::uint64_t id = 0;
    dev_t device = 0;

    bool operator==(const MountOf& other) const { return byId && other.byId ? id == other.id : device == other.device; }
};

bool mountOf(int dirFd, const char* name, MountOf& out) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, name, flags, STATX_MNT_ID, &sx) != 0) return false;
    out.byId = (sx.stx_mask & STATX_MNT_ID) != 0;
    out.id = sx.stx_mnt_id;
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    return true;
}

std::string describe(const std::string& path, const char* what, int error) {
    return path + ": " + what + ": " + std::strerror(error);
}

// Removes what the directory open as `dirFd` (at `path`) holds. Descends
// only into directories on `home`, the root's own mount; notes the first
// thing that stops it in `problem`.
void removeEntries(int dirFd, const std::string& path, const MountOf& home, std::string& problem) {
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) ::close(listFd);
        if (problem.empty()) problem = describe(path, "cannot list", errno);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string where = path + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && problem.empty()) problem = describe(where, "cannot look at", errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            MountOf mount;
            if (!mountOf(dirFd, name.c_str(), mount)) {
                if (errno != ENOENT && problem.empty()) problem = describe(where, "cannot look at", errno);
                continue;
            }
            if (!(mount == home)) {
                if (problem.empty()) problem = where + ": another file system is still mounted there";
                continue;
            }
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == EACCES && ::fchmodat(dirFd, name.c_str(), 0700, 0) == 0)
                sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno != ENOENT && problem.empty()) problem = describe(where, "cannot open", errno);
                continue;
            }
            // Tests make directories read-only; removing their entries needs
            // only our own rights on them.
            (void)::fchmod(sub, 0700);
            removeEntries(sub, where, home, problem);
            ::close(sub);
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
                problem.empty())
                problem = describe(where, "cannot remove", errno);
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && problem.empty()) {
            problem = describe(where, "cannot remove", errno);
        }
    }
}

}  // namespace

std::string removeTree(const std::string& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : describe(root, "cannot look at", errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(root.c_str()) == 0 || errno == ENOENT) return {};
        return describe(root, "cannot remove", errno);
    }
    // A daemon that ends as its mount goes may still take away or add its
    // own files for a moment (the control channel's socket and status), so
    // a pass that met nothing it could not remove is tried again, for a
    // bounded time, while the directory is found not empty.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string problem;
    for (;;) {
        problem.clear();
        // The mount table names places by their real path.
        char real[PATH_MAX];
        const std::string where = ::realpath(root.c_str(), real) != nullptr ? std::string(real) : root;
        for (int round = 0; round < 8; ++round) {
            const std::vector<std::string> points = mountsAtOrBelow(where);
            if (points.empty()) break;
            for (const std::string& point : points)
                if (const int error = detach(point); error != 0 && problem.empty())
                    problem = describe(point, "cannot unmount", error);
        }
        const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rootFd < 0) return errno == ENOENT ? std::string() : describe(root, "cannot open", errno);
        MountOf home;
        if (!mountOf(rootFd, "", home)) {
            problem = describe(root, "cannot look at", errno);
        } else {
            (void)::fchmod(rootFd, 0700);
            removeEntries(rootFd, root, home, problem);
        }
        ::close(rootFd);
        if (::rmdir(root.c_str()) == 0 || errno == ENOENT) return {};
        const int error = errno;
        if (!problem.empty()) return problem;
        if (error != ENOTEMPTY || std::chrono::steady_clock::now() >= end)
            return describe(root, "cannot remove", error);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void removeAbandonedTempDirs(const std::string& base, std::chrono::seconds age) {
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix)) names.push_back(name);
    }
    ::closedir(dir);
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
        const std::string path = base + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - changed < age) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Whoever made it and is alive holds the lock; so does a child it
        // forked, which may still be working in it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)removeTree(path);
        ::close(fd);
    }
}

TempDir::TempDir() : m_owner(::getpid()) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    static std::once_flag swept;
    std::call_once(swept, [&] { removeAbandonedTempDirs(base, std::chrono::minutes(30)); });
    std::string pattern = base + "/" + std::string(kPrefix) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = buffer.data();
    m_lock = ::open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_lock >= 0) (void)::flock(m_lock, LOCK_EX);
}

TempDir::~TempDir() {
    if (::getpid() != m_owner) return;
    const std::string problem = removeTree(m_path.string());
    if (m_lock >= 0) ::close(m_lock);
    if (!problem.empty())
        ADD_FAILURE() << "the temporary directory " << m_path.string() << " is left behind: " << problem;
}

}  // namespace testsupport
