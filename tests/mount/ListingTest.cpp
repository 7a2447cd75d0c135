// Listings through a mount: every entry once, however many buffers the
// listing takes, with the size that the listing process sees by stat; sizes
// that follow a file changed in SOURCE after its first bytes were
// remembered; and the extended attributes a long listing reads.

#include "platform/fuse/HeaderCache.h"
#include "platform/linux/MountMarkerSignal.h"
#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::writeFile;

constexpr int kServedFiles = 400;

class Listing : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }

    // name -> size as this process sees the directory through the mount,
    // from readdir and a stat of each entry relative to the directory.
    std::map<std::string, std::int64_t> listedSizes(const std::string& dir) {
        std::map<std::string, std::int64_t> sizes;
        DIR* stream = ::opendir(dir.c_str());
        if (!stream) return sizes;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            const std::int64_t size = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                          ? st.st_size
                                          : -1;
            EXPECT_TRUE(sizes.emplace(name, size).second) << name << " listed twice";
        }
        ::closedir(stream);
        return sizes;
    }

    // Waits until a file changed now counts as settled for the mount's cache
    // of first bytes: past one tick of SOURCE's time stamps since its last
    // change. The change time cannot be set into the past, so the test waits
    // for what is left of the tick, no more.
    // The size the mount answers now. While every process sees files alike
    // the kernel keeps a file's attributes for a moment, so a change made
    // below the mount reaches a plain stat only then; a forced stat asks the
    // mount at once, and leaves the kernel the size it answered.
    static std::int64_t askedSizeOf(const std::string& path) {
        struct statx st {};
        if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &st) != 0) return -1;
        return static_cast<std::int64_t>(st.stx_size);
    }

    void waitUntilSettled(const std::string& sourcePath) {
        struct stat st {};
        ASSERT_EQ(::stat(sourcePath.c_str(), &st), 0);
        const bool fine = st.st_ctim.tv_nsec != 0 && st.st_mtim.tv_nsec != 0;
        const std::int64_t tick = fine ? platform::fuse_backing::HeaderCache::kSettledFineNanoseconds
                                       : platform::fuse_backing::HeaderCache::kSettledCoarseNanoseconds;
        const auto nanos = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
        const std::int64_t settledAt = std::max(nanos(st.st_ctim), nanos(st.st_mtim)) + tick + 10'000'000;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (settledAt > nanos(now)) std::this_thread::sleep_for(std::chrono::nanoseconds(settledAt - nanos(now)));
    }

};

TEST_F(Listing, EveryEntryOnceWithTheSizeItsReaderSees) {
    std::map<std::string, std::int64_t> served;  // logical sizes
    for (int i = 0; i < kServedFiles; ++i) {
        const std::string name = "an-entry-with-a-name-long-enough-to-fill-buffers-" + std::to_string(i) + ".txt";
        writeFile(m_mount.mounted("SECRET/" + name), patternBytes(static_cast<std::size_t>(i) * 3, i));
        served[name] = i * 3;
    }
    std::map<std::string, std::int64_t> stored;  // as SOURCE holds them
    for (const auto& [name, size] : served) stored[name] = size + 40;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "plain-" + std::to_string(i) + ".txt";
        writeFile(m_mount.source("SECRET/" + name), patternBytes(100 + i, 50 + i));
        served[name] = stored[name] = 100 + i;
    }
    ASSERT_EQ(::mkdir(m_mount.source("SECRET/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("plain-0.txt", m_mount.source("SECRET/link").c_str()), 0);

    const std::string dir = m_mount.mounted("SECRET");
    std::map<std::string, std::int64_t> listed = listedSizes(dir);
    ASSERT_EQ(listed.size(), served.size() + 2);
    EXPECT_GT(listed.count("sub"), 0U);
    EXPECT_EQ(listed["link"], static_cast<std::int64_t>(std::string("plain-0.txt").size()));
    listed.erase("sub");
    listed.erase("link");
    EXPECT_EQ(listed, served);

    // What ls -l prints, from another process.
    std::istringstream lines(mounttest::output("ls -ln '" + dir + "'"));
    std::string line;
    std::map<std::string, std::int64_t> printed;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string mode, links, uid, gid, month, day, time, name;
        std::int64_t size = -1;
        if (!(fields >> mode >> links >> uid >> gid >> size >> month >> day >> time >> name)) continue;
        if (mode[0] == '-') printed[name] = size;
    }
    EXPECT_EQ(printed, served);

    // The program's window exempts this process: it lists the files as stored.
    platform::linux_backing::MountMarkerSignal signal;
    signal.programStarted();
    listed = listedSizes(dir);
    listed.erase("sub");
    listed.erase("link");
    EXPECT_EQ(listed, stored);
    signal.programEnded();
    listed = listedSizes(dir);
    listed.erase("sub");
    listed.erase("link");
    EXPECT_EQ(listed, served);
}

TEST_F(Listing, SizeFollowsAFileChangedBelowAfterItsFirstBytesWereRemembered) {
    writeFile(m_mount.mounted("SECRET/kept.txt"), patternBytes(1000, 7));
    const Bytes encrypted = readFile(m_mount.source("SECRET/kept.txt"));
    ASSERT_EQ(encrypted.size(), 1040U);
    waitUntilSettled(m_mount.source("SECRET/kept.txt"));
    ASSERT_EQ(sizeOf(m_mount.mounted("SECRET/kept.txt")), 1000);
    ASSERT_EQ(sizeOf(m_mount.mounted("SECRET/kept.txt")), 1000);

    // Plain bytes of the same length, written in place below the mount.
    const Bytes plain = patternBytes(1040, 8);
    testsupport::writeAt(m_mount.source("SECRET/kept.txt"), 0, plain);
    EXPECT_EQ(askedSizeOf(m_mount.mounted("SECRET/kept.txt")), 1040);
    waitUntilSettled(m_mount.source("SECRET/kept.txt"));
    EXPECT_EQ(askedSizeOf(m_mount.mounted("SECRET/kept.txt")), 1040);
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/kept.txt")), plain);

    // And the encrypted file back in place.
    testsupport::writeAt(m_mount.source("SECRET/kept.txt"), 0, encrypted);
    EXPECT_EQ(askedSizeOf(m_mount.mounted("SECRET/kept.txt")), 1000);
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/kept.txt")), patternBytes(1000, 7));
}

TEST_F(Listing, ExtendedAttributesAreReadAsStoredWithoutFollowingTheLastLink) {
    writeFile(m_mount.source("SECRET/tagged.txt"), patternBytes(10, 1));
    ASSERT_EQ(::symlink("tagged.txt", m_mount.source("SECRET/to-tagged").c_str()), 0);
    if (::setxattr(m_mount.source("SECRET/tagged.txt").c_str(), "user.kind", "report", 6, 0) != 0)
        GTEST_SKIP() << "SOURCE's file system refuses user xattrs";
    const std::string file = m_mount.mounted("SECRET/tagged.txt");
    const std::string link = m_mount.mounted("SECRET/to-tagged");

    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.kind", value, sizeof value), 6);
    EXPECT_EQ(std::string(value, 6), "report");
    EXPECT_EQ(::getxattr(file.c_str(), "user.kind", nullptr, 0), 6) << "the size alone";
    EXPECT_EQ(::getxattr(file.c_str(), "user.kind", value, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::getxattr(file.c_str(), "user.none", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(::getxattr(link.c_str(), "user.kind", value, sizeof value), 6) << "followed by the kernel";
    EXPECT_EQ(::lgetxattr(link.c_str(), "user.kind", value, sizeof value), -1) << "the link's own";

    char names[64] = {};
    const ssize_t listed = ::listxattr(file.c_str(), names, sizeof names);
    ASSERT_GT(listed, 0);
    EXPECT_NE(std::string(names, static_cast<std::size_t>(listed)).find("user.kind"), std::string::npos);
    EXPECT_EQ(::listxattr(file.c_str(), nullptr, 0), listed);
    EXPECT_EQ(::listxattr(m_mount.mounted("SECRET/missing").c_str(), names, sizeof names), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
