// A listing, a stat or an open without a read never moves a file's access
// time through the mount; the program's own reads still do.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

using testsupport::bytesOf;

class FileTimes : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
        // A plain file and an encrypted one, both long enough for a header.
        testsupport::writeFile(m_mount.source("plain.txt"), testsupport::patternBytes(5000, 1));
        testsupport::writeFile(m_mount.source("SECRET/served.txt"), testsupport::patternBytes(5000, 2));
        mounttest::encryptWithLibrary(m_mount.source("SECRET/served.txt"), mounttest::kKeyText, mounttest::kKeyName);
        for (const char* name : {"plain.txt", "SECRET/served.txt"}) setPastAccessTime(name);
    }

    // An access time long before the file's change: the source's relatime
    // would move it on any read.
    void setPastAccessTime(const std::string& relative) {
        const timespec times[2] = {{kPast, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m_mount.source(relative).c_str(), times, 0), 0);
    }
    std::time_t accessTime(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat(m_mount.source(relative).c_str(), &st), 0);
        return st.st_atime;
    }

    static constexpr std::time_t kPast = 1000000000;  // 2001
};

TEST_F(FileTimes, ListingAndStatNeverMoveAccessTimes) {
    for (const char* name : {"plain.txt", "SECRET/served.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat(m_mount.mounted(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atime, kPast) << name << ": the mount shows a moved access time";
    }
    ASSERT_EQ(mounttest::run("ls -l '" + m_mount.mounted() + "' '" + m_mount.mounted("SECRET") + "' >/dev/null"), 0);
    ASSERT_EQ(mounttest::run("stat '" + m_mount.mounted("plain.txt") + "' '" + m_mount.mounted("SECRET/served.txt") +
                             "' >/dev/null"),
              0);
    EXPECT_EQ(accessTime("plain.txt"), kPast);
    EXPECT_EQ(accessTime("SECRET/served.txt"), kPast);
}

TEST_F(FileTimes, OpenWithoutReadKeepsAccessTimeAndReadMovesIt) {
    for (const char* name : {"plain.txt", "SECRET/served.txt"}) {
        for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
            const int fd = ::open(m_mount.mounted(name).c_str(), flags);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
        EXPECT_EQ(accessTime(name), kPast) << name << ": opened, never read";
        ASSERT_EQ(mounttest::run("cat '" + m_mount.mounted(name) + "' >/dev/null"), 0);
        EXPECT_GT(accessTime(name), kPast) << name << ": read, yet its access time stands";
    }
}

}  // namespace
