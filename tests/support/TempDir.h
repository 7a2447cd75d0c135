#pragma once
// A private temporary directory for one test, removed with everything in it
// when the object goes, also after a failed assertion or a skip.
//
// Removal never goes through a mount and never follows a link: every mount
// at or below the directory (a kl386 mount whose daemon died, a tmpfs, a
// bind mount) is detached first, lazily, and the tree is then removed entry
// by entry, staying on the directory's own mount. A directory that cannot
// be removed that way is a test failure that names what is left, so that a
// suite cannot quietly fill /tmp.
//
// A test process that is killed (a timeout, ^C) removes nothing. Each
// directory is therefore locked (flock) for as long as its maker, or a child
// forked from it, lives, and the first TempDir of every process removes the
// directories of this kind that no one holds any longer and that have not
// changed for half an hour.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace testsupport {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    // A path inside the directory, as a string for C interfaces.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
    // A child forked from the test goes without removing its parent's
    // directory.
    pid_t m_owner;
    int m_lock = -1;  // the directory itself, open and flock'ed
};

// Removes `root` and everything below it as TempDir does: mounts detached
// first, no link followed, nothing removed on another mount. Empty when
// `root` is gone, else what stopped the removal.
std::string removeTree(const std::string& root);

// Removes the directories in `base` named as TempDir names them, owned by
// this user, held by no living TempDir and unchanged for `age`; what a
// killed test left. Their mounts are detached first as removeTree does.
void removeAbandonedTempDirs(const std::string& base, std::chrono::seconds age);

}  // namespace testsupport
