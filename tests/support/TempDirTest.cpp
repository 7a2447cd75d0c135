// The temporary directory every suite works in: gone with everything in it
// when the object goes, without ever following a link or removing through a
// mount, and a test failure naming what is left when it cannot go.

#include "tests/support/TempDir.h"

#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempDirRemoval, TakesReadOnlyTreesAndLinksButNothingTheLinksPointAt) {
    TempDir outside;
    const std::string kept = outside.file("kept.txt");
    testsupport::writeFile(kept, testsupport::bytesOf("kept"));
    ASSERT_EQ(::mkdir(outside.file("keptdir").c_str(), 0755), 0);
    testsupport::writeFile(outside.file("keptdir/inner.txt"), testsupport::bytesOf("inner"));

    std::string path;
    {
        TempDir dir;
        path = dir.path().string();
        ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
        testsupport::writeFile(dir.file("a/b/file"), testsupport::bytesOf("x"));
        ASSERT_EQ(::chmod(dir.file("a/b/file").c_str(), 0400), 0);
        ASSERT_EQ(::chmod(dir.file("a/b").c_str(), 0500), 0);
        ASSERT_EQ(::chmod(dir.file("a").c_str(), 0), 0);
        ASSERT_EQ(::symlink(kept.c_str(), dir.file("to-file").c_str()), 0);
        ASSERT_EQ(::symlink(outside.file("keptdir").c_str(), dir.file("to-dir").c_str()), 0);
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0500), 0);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(testsupport::readFile(kept), testsupport::bytesOf("kept"));
    EXPECT_EQ(testsupport::readFile(outside.file("keptdir/inner.txt")), testsupport::bytesOf("inner"));
}

// What is mounted inside the directory when it goes.
struct MountCase {
    const char* name;
    bool nested;            // a second mount inside the first
    bool slashedTemporary;  // TMPDIR ends in '/', as the mount table never writes a path
};

class MountInside : public testing::TestWithParam<MountCase> {};

// A bind mount of another directory is detached, never emptied: the files
// it showed are where they were, and the directory itself is gone.
TEST_P(MountInside, IsDetachedAndWhatItShowedIsKept) {
    TempDir outside;
    testsupport::writeFile(outside.file("kept.txt"), testsupport::bytesOf("kept"));
    std::string path;
    {
        const char* tmpdir = std::getenv("TMPDIR");
        const std::string saved = tmpdir ? tmpdir : "";
        if (GetParam().slashedTemporary) ::setenv("TMPDIR", ((tmpdir && *tmpdir ? saved : "/tmp") + "/").c_str(), 1);
        TempDir dir;
        tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
        path = dir.path().string();
        ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
        if (::mount(outside.path().c_str(), dir.file("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
        if (GetParam().nested) {
            ASSERT_EQ(::mkdir(dir.file("mnt/inner").c_str(), 0755), 0);
            ASSERT_EQ(::mount("tmpfs", dir.file("mnt/inner").c_str(), "tmpfs", 0, "size=1m"), 0);
            testsupport::writeFile(dir.file("mnt/inner/scratch"), testsupport::bytesOf("scratch"));
        }
    }
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(testsupport::readFile(outside.file("kept.txt")), testsupport::bytesOf("kept"));
    EXPECT_EQ(exists(outside.file("inner")), GetParam().nested) << "the mount point inside stays, empty";
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountInside,
                         testing::Values(MountCase{"BindMount", false, false},
                                         MountCase{"TmpfsInsideBindMount", true, false},
                                         MountCase{"BindMountUnderASlashedTemporaryDirectory", false, true}),
                         testsupport::caseName);

TEST(TempDirRemoval, AForkedChildLeavesItsParentsDirectoryAlone) {
    TempDir dir;
    testsupport::writeFile(dir.file("file"), testsupport::bytesOf("x"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's object goes in the child too, as it would in a fork
        // that returns from the test; only the parent removes it.
        dir.~TempDir();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(exists(dir.file("file")));
}

// An entry the directory cannot lose (an immutable file) makes the test
// fail with the path and the reason, instead of leaving it without a word.
TEST(TempDirRemoval, WhatCannotBeRemovedFailsTheTest) {
    std::optional<TempDir> dir(std::in_place);
    const std::string file = dir->file("stuck");
    testsupport::writeFile(file, testsupport::bytesOf("x"));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    const std::string path = dir->path().string();
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    EXPECT_NONFATAL_FAILURE(dir.reset(), "is left behind: " + path + "/stuck: cannot remove");
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
    EXPECT_EQ(testsupport::removeTree(path), "");
    EXPECT_FALSE(exists(path));
}

// What a killed test left goes with the next run's first TempDir: a
// directory of TempDir's name that nobody holds and that has not changed for
// a while, with its mounts detached first. A living TempDir, a fresh one,
// other names and links stay.
TEST(AbandonedTempDirs, GoWhenNoOneHoldsThemAndTheyHaveNotChangedForAWhile) {
    TempDir base;
    TempDir outside;
    testsupport::writeFile(outside.file("kept.txt"), testsupport::bytesOf("kept"));
    const auto make = [&](const std::string& name) {
        const std::string path = base.file(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        testsupport::writeFile(path + "/file", testsupport::bytesOf("x"));
        return path;
    };
    const auto age = [](const std::string& path) {
        timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const std::string abandoned = make("tessaro-test-aaaaaa");
    const std::string fresh = make("tessaro-test-bbbbbb");
    const std::string otherName = make("tessaro-testing-1");
    const std::string link = base.file("tessaro-test-cccccc");
    ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
    const std::string withMount = make("tessaro-test-dddddd");
    ASSERT_EQ(::mkdir((withMount + "/mnt").c_str(), 0700), 0);
    const bool mounted = ::mount(outside.path().c_str(), (withMount + "/mnt").c_str(), nullptr, MS_BIND, nullptr) == 0;

    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> savedTmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", base.path().c_str(), 1);
    std::optional<TempDir> living(std::in_place);
    savedTmpdir ? ::setenv("TMPDIR", savedTmpdir->c_str(), 1) : ::unsetenv("TMPDIR");

    for (const std::string& path : {abandoned, otherName, link, withMount, living->path().string()}) age(path);
    testsupport::removeAbandonedTempDirs(base.path().string(), std::chrono::minutes(30));

    EXPECT_FALSE(exists(abandoned));
    EXPECT_FALSE(exists(withMount)) << (mounted ? "with a bind mount inside" : "");
    EXPECT_TRUE(exists(living->file("."))) << "its maker still holds it";
    EXPECT_TRUE(exists(fresh + "/file"));
    EXPECT_TRUE(exists(otherName + "/file"));
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(testsupport::readFile(outside.file("kept.txt")), testsupport::bytesOf("kept"));
    living.reset();
}

}  // namespace
