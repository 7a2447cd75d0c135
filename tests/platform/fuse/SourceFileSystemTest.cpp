// The mount's file system below over real directories: what it keeps of a
// program's open flags, the access times its own reads leave, and how it
// judges a growth before one byte is written.

#include "platform/fuse/SourceFileSystem.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

namespace {

using platform::FileFunction;
using platform::FileRequest;
using platform::ParsedPath;
using platform::fuse_backing::SourceFileSystem;

constexpr std::time_t kPast = 1000000000;  // 2001

class SourceBelow : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(useDirectory(m_dir.path().string())); }
    bool useDirectory(const std::string& dir) {
        m_root = dir;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        m_below = std::make_unique<SourceFileSystem>(fd);
        return true;
    }
    FileRequest open(const std::string& name, int openFlags, std::uint8_t access = platform::kAccessReadWrite) {
        m_path = ParsedPath::fromMountPath(name);
        FileRequest request;
        request.flags = access;
        request.openFlags = openFlags;
        request.createMode = 0644;
        request.parsedPath = &m_path;
        EXPECT_EQ(m_below->perform(FileFunction::Open, request), 0) << name;
        return request;
    }
    void close(FileRequest& file) {
        file.flags = platform::kCloseFinal;
        EXPECT_EQ(m_below->perform(FileFunction::Close, file), 0);
    }
    std::string file(const std::string& name) const { return m_root + "/" + name; }
    std::time_t accessTime(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::stat(file(name).c_str(), &st), 0);
        return st.st_atime;
    }
    void setPastAccessTime(const std::string& name) {
        const timespec times[2] = {{kPast, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(name).c_str(), times, 0), 0);
    }

    testsupport::TempDir m_dir;
    std::string m_root;
    std::unique_ptr<SourceFileSystem> m_below;
    ParsedPath m_path;
};

// Headers of 40 bytes at offset 0 must be readable and writable on every
// open, whatever alignment direct I/O would demand.
TEST_F(SourceBelow, DirectOpensAreOpenedWithoutODirect) {
    testsupport::writeFile(file("data.bin"), testsupport::patternBytes(5000, 1));
    FileRequest opened = open("data.bin", O_DIRECT);
    const int flags = ::fcntl(static_cast<int>(opened.fileHandle), F_GETFL);
    EXPECT_EQ(flags & O_DIRECT, 0);
    std::uint8_t header[40];
    FileRequest read = opened;
    read.position = 0;
    read.length = sizeof header;
    read.data = header;
    EXPECT_EQ(m_below->readFile(read), 0);
    EXPECT_EQ(read.length, 40U);
    close(opened);
}

TEST_F(SourceBelow, OwnReadsKeepTheAccessTimeAndTheProgramsMoveIt) {
    testsupport::writeFile(file("data.bin"), testsupport::patternBytes(5000, 2));
    setPastAccessTime("data.bin");
    FileRequest opened = open("data.bin", 0);
    std::uint8_t bytes[40];
    FileRequest request = opened;
    request.position = 0;
    request.length = sizeof bytes;
    request.data = bytes;
    ASSERT_EQ(m_below->readFile(request), 0);
    EXPECT_EQ(accessTime("data.bin"), kPast) << "the driver's own read moved the access time";
    EXPECT_EQ(::fcntl(static_cast<int>(opened.fileHandle), F_GETFL) & O_NOATIME, 0)
        << "the program's reads would keep the access time too";
    request.length = sizeof bytes;
    ASSERT_EQ(m_below->perform(FileFunction::Read, request), 0);
    EXPECT_GT(accessTime("data.bin"), kPast);
    close(opened);

    const int dir = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const int fd = SourceFileSystem::openToReadStart(dir, "data.bin");
    ::close(dir);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NOATIME, 0);
    ::close(fd);
}

// The kernel allows O_NOATIME only to a file's owner: a daemon that runs as
// another user still reads the first bytes of a file it may read.
TEST_F(SourceBelow, StatReadFallsBackWhereNoAtimeIsNotAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::writeFile(file("theirs.bin"), testsupport::patternBytes(100, 3));
    ASSERT_EQ(::chmod(file("theirs.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int dir = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = SourceFileSystem::openToReadStart(dir, "theirs.bin");
        char byte;
        ::_exit(fd >= 0 && ::read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no descriptor for a readable file of another owner";
}

TEST_F(SourceBelow, GrowthWithinLimitsAndBeyondTheProcesssFileSizeLimit) {
    FileRequest opened = open("grow.bin", O_CREAT);
    EXPECT_EQ(m_below->checkGrowth(opened, 0, 1 << 20), 0);
    EXPECT_EQ(m_below->checkGrowth(opened, 1 << 20, 100), 0) << "a cut is no growth";
    // Far beyond what any file system holds.
    EXPECT_EQ(m_below->checkGrowth(opened, 0, std::numeric_limits<std::int64_t>::max()), EFBIG);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const int beyond = m_below->checkGrowth(opened, 0, 2 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(beyond, EFBIG);
    EXPECT_EQ(testsupport::fileSize(file("grow.bin")), 0U) << "the check changed the file";
    close(opened);
}

TEST(SourceBelowOnSmallDisk, GrowthBeyondTheFreeSpaceIsNoSpace) {
    testsupport::SmallFileSystem disk(4 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.whyNot();
    const int dir = ::open(disk.file("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    SourceFileSystem below(dir);
    const ParsedPath path = ParsedPath::fromMountPath("grow.bin");
    FileRequest request;
    request.flags = platform::kAccessReadWrite;
    request.openFlags = O_CREAT;
    request.createMode = 0644;
    request.parsedPath = &path;
    ASSERT_EQ(below.perform(FileFunction::Open, request), 0);
    EXPECT_EQ(below.checkGrowth(request, 0, 1 << 20), 0);
    EXPECT_EQ(below.checkGrowth(request, 0, 8 << 20), ENOSPC);
    EXPECT_EQ(below.checkGrowth(request, 0, 999999999999999), ENOSPC);
    request.flags = platform::kCloseFinal;
    EXPECT_EQ(below.perform(FileFunction::Close, request), 0);
}

}  // namespace
