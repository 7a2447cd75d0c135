// tempdir_check DIR: the last step of a test run. Everything still in DIR,
// the temporary directory the run's tests were given, is something a test
// left behind: each entry is named, removed as TempDir removes its own
// (mounts detached first, no link followed), and the check fails. Meant for
// one run at a time in a build tree: a second run's files other than its
// TempDirs would count as left behind by the first.

#include "tests/support/TempDir.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tempdir_check DIR\n");
        return 2;
    }
    const std::string base = argv[1];
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return 0;  // no test ran that was given it
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    int left = 0;
    for (const std::string& name : names) {
        // A TempDir whose maker still lives (a test process of a run beside
        // this one in the same build tree) is in use, not left behind.
        const int fd = ::open((base + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
        if (held) continue;
        ++left;
        const std::string problem = testsupport::removeTree(base + "/" + name);
        std::printf("left behind by a test: %s/%s%s%s\n", base.c_str(), name.c_str(), problem.empty() ? "" : "; ",
                    problem.c_str());
    }
    return left == 0 ? 0 : 1;
}
