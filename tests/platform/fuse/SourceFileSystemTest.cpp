// The mount's file system below over real directories: what it keeps of a
// program's open flags, the access times its own reads leave, reads of what
// the page cache holds in part, and how it judges a growth before one byte
// is written.

#include "platform/fuse/SourceFileSystem.h"
#include "tests/support/DeepTree.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using platform::FileFunction;
using platform::FileRequest;
using platform::ParsedPath;
using platform::fuse_backing::SourceFileSystem;

// Far enough back that a read which moves an access time gives a strictly later value, so the
// tests can compare whole seconds without sleeping.
constexpr std::time_t kPast = 1000000000;  // 2001

// Each test works on its own directory through m_below, which is built on a descriptor of that
// directory. Members are destroyed in reverse order, so m_below goes before m_dir. The requests
// that open() returns point at m_path, so that member has to outlive them.
class SourceBelow : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(useDirectory(m_dir.path().string())); }
    // The result goes back as a bool because a gtest ASSERT can only return from a void function.
    // SetUp does the asserting.
    bool useDirectory(const std::string& dir) {
        m_root = dir;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        m_below = std::make_unique<SourceFileSystem>(fd);
        return true;
    }
    // The returned request carries the fileHandle that Open filled in, and tests copy it for their
    // reads. A failed open is recorded by EXPECT and the request still comes back, since this
    // function returns a value.
    FileRequest open(const std::string& name, int openFlags, std::uint8_t access = platform::kAccessReadWrite) {
        // Stored in the fixture because the request keeps only a pointer to it. A second open()
        // overwrites the path that an earlier request points to, while that request's fileHandle
        // stays its own.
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
        // The same flags field that held the access mode for Open now holds the kind of close, so
        // the caller's request is changed here.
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
        // The first entry is the access time, the second the modification time, which UTIME_OMIT
        // leaves alone. The access time is then older than the modification time, and in that
        // state a relatime mount still moves it on the next read.
        const timespec times[2] = {{kPast, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(name).c_str(), times, 0), 0);
    }

    testsupport::TempDir m_dir;
    std::string m_root;
    std::unique_ptr<SourceFileSystem> m_below;
    ParsedPath m_path;
};

// A file deeper than PATH_MAX below SOURCE, which the kernel takes in no one
// call: each kind of open reports what it did, as for any other file, and a
// directory missing on the way fails the open as the one call would.
TEST_F(SourceBelow, OpensFilesDeeperThanPathMax) {
    // With Linux's PATH_MAX of 4096, the directory part alone is 8192 bytes long.
    const std::vector<std::string> directory = testsupport::componentsOfLength(2 * PATH_MAX);
    const int source = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    // Keeping the deepest directory open lets the test look at "deep.txt" by its short name,
    // independently of the long path under test.
    const int deepest = testsupport::makeDirectories(source, directory);
    ASSERT_GE(deepest, 0);
    const std::string path = "/" + testsupport::joined(directory) + "/deep.txt";
    struct Step {
        int openFlags;
        int error;
        std::uint16_t action;
    };
    // The order matters, as each step relies on the file the first one made: created, refused
    // because it exists, opened as it is, then emptied. A successful open reports which of these
    // happened in request.options.
    for (const Step& step : {Step{O_CREAT | O_EXCL, 0, platform::kActionCreated},
                             Step{O_CREAT | O_EXCL, EEXIST, 0},
                             Step{O_CREAT, 0, platform::kActionOpenedExisting},
                             Step{O_TRUNC, 0, platform::kActionReplaced}}) {
        m_path = ParsedPath::fromMountPath(path);
        FileRequest request;
        request.flags = platform::kAccessReadWrite;
        request.openFlags = step.openFlags;
        request.createMode = 0640;
        request.parsedPath = &m_path;
        EXPECT_EQ(m_below->perform(FileFunction::Open, request), step.error) << step.openFlags;
        // A refused open has no handle to compare or to close.
        if (step.error != 0) continue;
        EXPECT_EQ(request.options, step.action) << step.openFlags;
        struct stat viaOpen {};
        struct stat inPlace {};
        ASSERT_EQ(::fstat(static_cast<int>(request.fileHandle), &viaOpen), 0);
        ASSERT_EQ(::fstatat(deepest, "deep.txt", &inPlace, AT_SYMLINK_NOFOLLOW), 0);
        // The same inode through the handle and through the deepest directory shows that the open
        // reached this very file and not one made elsewhere.
        EXPECT_EQ(viaOpen.st_ino, inPlace.st_ino);
        // A usual umask of 022 takes nothing from 0640 (0640 & ~022 = 0640). The mode also has to
        // hold after the later steps, because opening or truncating an existing file does not
        // change it.
        EXPECT_EQ(inPlace.st_mode & 07777, 0640U);
        close(request);
    }
    // O_CREAT makes only the last name of a path, so the absent directory "gone" has to give
    // ENOENT.
    m_path = ParsedPath::fromMountPath("/" + testsupport::joined(directory) + "/gone/deep.txt");
    FileRequest missing;
    missing.flags = platform::kAccessReadWrite;
    missing.openFlags = O_CREAT;
    missing.createMode = 0644;
    missing.parsedPath = &m_path;
    EXPECT_EQ(m_below->perform(FileFunction::Open, missing), ENOENT);
    ::close(deepest);
    EXPECT_TRUE(testsupport::removeTree(source, directory.front()));
    ::close(source);
}

// Headers of 40 bytes at offset 0 must be readable and writable on every
// open, whatever alignment direct I/O would demand.
TEST_F(SourceBelow, DirectOpensAreOpenedWithoutODirect) {
    testsupport::writeFile(file("data.bin"), testsupport::patternBytes(5000, 1));
    FileRequest opened = open("data.bin", O_DIRECT);
    const int flags = ::fcntl(static_cast<int>(opened.fileHandle), F_GETFL);
    EXPECT_EQ(flags & O_DIRECT, 0);
    std::uint8_t header[40];
    // A copy, so that the position, length and buffer of this read stay out of the request that is
    // closed later. The length goes in as the bytes wanted and comes back as the bytes read.
    FileRequest read = opened;
    read.position = 0;
    read.length = sizeof header;
    read.data = header;
    EXPECT_EQ(m_below->readFile(read), 0);
    EXPECT_EQ(read.length, 40U);
    close(opened);
}

// Two kinds of read share one handle: readFile for the driver's own and perform(Read) for the
// program's. The driver's comes first, while the access time is still kPast, because after the
// program's read there would be nothing left to compare with.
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
    // The driver's read must not leave O_NOATIME set on the handle, since the program's reads go
    // through that same descriptor.
    EXPECT_EQ(::fcntl(static_cast<int>(opened.fileHandle), F_GETFL) & O_NOATIME, 0)
        << "the program's reads would keep the access time too";
    // Set again because readFile uses this field to return its count.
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
    // Both modes let any user reach and read the file, so ownership alone is what stands in the
    // way of O_NOATIME.
    ASSERT_EQ(::chmod(file("theirs.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it neither goes on with the parent's tests nor
    // flushes output buffers copied by fork. Status 2 means the change of user failed, 1 that the
    // file could not be read.
    if (child == 0) {
        // Opened before the change of user, so the directories above m_root need not be open to
        // the other user.
        const int dir = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
        // The group has to change first: once the process has given up root, setgid would be
        // refused.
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

// A read takes what the page cache holds without waiting and the rest from
// the disk: every byte must arrive once and in its place, whichever pages
// are cached, up to the file's end.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kCachedFilePages = 16;

struct PartlyCachedCase {
    // Also the suffix of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::size_t> cachedPages;  // pages read into the cache before the read
    std::uint64_t position;
    std::uint32_t length;
};

void PrintTo(const PartlyCachedCase& c, std::ostream* out) { *out << c.name; }

class PartlyCachedRead : public SourceBelow, public testing::WithParamInterface<PartlyCachedCase> {
protected:
    // Which pages of the file the page cache holds.
    static std::vector<bool> cachedPagesOf(int fd) {
        // Mapping the file loads none of its pages, and nothing here reads through the map, so the
        // look does not alter what it measures.
        void* const map = ::mmap(nullptr, kCachedFilePages * kPage, PROT_READ, MAP_SHARED, fd, 0);
        std::vector<bool> cached(kCachedFilePages, false);
        if (map == MAP_FAILED) return cached;
        // mincore fills one byte for each page, and only the lowest bit says whether the page is
        // resident.
        unsigned char resident[kCachedFilePages] = {};
        if (::mincore(map, kCachedFilePages * kPage, resident) == 0)
            for (std::size_t i = 0; i < kCachedFilePages; ++i) cached[i] = (resident[i] & 1) != 0;
        ::munmap(map, kCachedFilePages * kPage);
        return cached;
    }
};

TEST_P(PartlyCachedRead, EveryByteArrivesInItsPlace) {
    const PartlyCachedCase& c = GetParam();
    const testsupport::Bytes content = testsupport::patternBytes(kCachedFilePages * kPage, 9);
    testsupport::writeFile(file("data.bin"), content);
    FileRequest opened = open("data.bin", 0, platform::kAccessReadOnly);
    const int fd = static_cast<int>(opened.fileHandle);
    // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so the data just written has to reach
    // the disk first. A length of 0 in the advice means up to the end of the file.
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // No readahead: the pages read now are the pages cached.
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    std::uint8_t page[kPage];
    for (const std::size_t index : c.cachedPages)
        ASSERT_EQ(::pread(fd, page, kPage, static_cast<off_t>(index * kPage)), static_cast<ssize_t>(kPage));
    std::vector<bool> expectedCached(kCachedFilePages, false);
    for (const std::size_t index : c.cachedPages) expectedCached[index] = true;
    // The case means something only if exactly the listed pages are cached. The file is closed
    // first because GTEST_SKIP returns from the test.
    if (cachedPagesOf(fd) != expectedCached) {
        close(opened);
        GTEST_SKIP() << "the file system below keeps pages in the cache whatever it is told";
    }

    // The 16 extra bytes and the 0xEE fill make a write beyond the returned count visible.
    std::vector<std::uint8_t> buffer(c.length + 16, 0xEE);
    FileRequest read = opened;
    read.position = static_cast<std::int64_t>(c.position);
    read.length = c.length;
    read.data = buffer.data();
    ASSERT_EQ(m_below->perform(FileFunction::Read, read), 0);
    ASSERT_EQ(read.error, 0);
    // For CachedUpToTheEnd the position is 14 * 4096 + 10 = 57354 in a file of 65536 bytes, so
    // 8182 of the 12288 bytes asked for can arrive. At the end of the file the count is 0, and
    // that is no error.
    const std::size_t available =
        c.position >= content.size() ? 0 : std::min<std::size_t>(c.length, content.size() - c.position);
    ASSERT_EQ(read.length, available);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(available),
                           content.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.position, content.size()))))
        << "bytes read wrong";
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(available), buffer.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << "bytes written past what was read";
    close(opened);
}

// A read of 4096 bytes at 40 takes 4056 bytes from page 0 and 40 from page 1, so the first four
// cases cover each mix of two pages. GapInTheMiddle runs from 8292 to 24676, over pages 2 to 6
// with page 4 not cached.
INSTANTIATE_TEST_SUITE_P(
    Pages, PartlyCachedRead,
    testing::Values(PartlyCachedCase{"NoneCached", {}, 40, 4096},
                    PartlyCachedCase{"AllCached", {0, 1}, 40, 4096},
                    PartlyCachedCase{"FirstPageCached", {0}, 40, 4096},
                    PartlyCachedCase{"LastPageCached", {1}, 40, 4096},
                    PartlyCachedCase{"GapInTheMiddle", {2, 3, 5, 6}, 2 * kPage + 100, 4 * kPage},
                    PartlyCachedCase{"CachedUpToTheEnd", {14, 15}, 14 * kPage + 10, 3 * kPage},
                    PartlyCachedCase{"UncachedPastTheEnd", {13}, 13 * kPage + 10, 4 * kPage},
                    PartlyCachedCase{"AtTheEnd", {}, kCachedFilePages * kPage, 4096}),
    [](const testing::TestParamInfo<PartlyCachedCase>& row) { return std::string(row.param.name); });

// checkGrowth takes the old and the new size as arguments, so the file itself can stay empty while
// large sizes are judged.
TEST_F(SourceBelow, GrowthWithinLimitsAndBeyondTheProcesssFileSizeLimit) {
    FileRequest opened = open("grow.bin", O_CREAT);
    EXPECT_EQ(m_below->checkGrowth(opened, 0, 1 << 20), 0);
    EXPECT_EQ(m_below->checkGrowth(opened, 1 << 20, 100), 0) << "a cut is no growth";
    // Far beyond what any file system holds.
    EXPECT_EQ(m_below->checkGrowth(opened, 0, std::numeric_limits<std::int64_t>::max()), EFBIG);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit goes down. A process may raise that again up to the hard limit without
    // privileges, so the saved value can be put back.
    lowered.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    // The result is kept and judged after the limit is restored, so that a failure message written
    // to a file does not run into the lowered limit. 2 << 20 is 2097152 bytes, twice the limit of
    // 1048576.
    const int beyond = m_below->checkGrowth(opened, 0, 2 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(beyond, EFBIG);
    EXPECT_EQ(testsupport::fileSize(file("grow.bin")), 0U) << "the check changed the file";
    close(opened);
}

// The disk is created with 4 MiB, so growth to 1 MiB fits and growth to 8 MiB does not. The disk
// is declared before the file system on it and therefore outlives it.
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
    // About 10^15 bytes still counts as a lack of space here, not as a file too big.
    EXPECT_EQ(below.checkGrowth(request, 0, 999999999999999), ENOSPC);
    request.flags = platform::kCloseFinal;
    EXPECT_EQ(below.perform(FileFunction::Close, request), 0);
}

}  // namespace
