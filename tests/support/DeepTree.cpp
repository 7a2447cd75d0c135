#include "tests/support/DeepTree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr std::size_t kLongestName = 255;

}  // namespace

std::vector<std::string> componentsOfLength(std::size_t length, char letter) {
    std::vector<std::string> components;
    // Names of 200 bytes and their '/', then the last takes what is left
    // (more than 55 bytes when any came before, at most 255).
    std::size_t left = length;
    while (left > kLongestName) {
        components.emplace_back(200, letter);
        left -= 201;
    }
    components.emplace_back(left, letter);
    return components;
}

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        if (!path.empty()) path.push_back('/');
        path += component;
    }
    return path;
}

namespace {

// Steps down `components` from `dirFd`, making each first where `make` is
// set: the last one's descriptor, or -1 with errno set.
int stepDown(int dirFd, const std::vector<std::string>& components, bool make) {
    int at = ::dup(dirFd);
    for (const std::string& component : components) {
        if (at < 0) return -1;
        if (make && ::mkdirat(at, component.c_str(), 0755) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(at);
            errno = error;
            return -1;
        }
        const int next = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(at);
        errno = error;
        at = next;
    }
    return at;
}

}  // namespace

int makeDirectories(int dirFd, const std::vector<std::string>& components) {
    return stepDown(dirFd, components, true);
}

int openDirectories(int dirFd, const std::vector<std::string>& components) {
    return stepDown(dirFd, components, false);
}

bool removeTree(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0;
    // The directory's own modes may forbid the removal of its entries.
    (void)::fchmodat(dirFd, name.c_str(), 0700, 0);
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.push_back(entryName);
    }
    bool removed = true;
    for (const std::string& entry : entries) removed = removeTree(::dirfd(dir), entry) && removed;
    ::closedir(dir);
    return removed && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace testsupport
