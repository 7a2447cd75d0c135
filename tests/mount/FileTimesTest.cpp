// A listing, a stat or an open without a read never moves a file's access
// time through the mount; the program's own reads still do. A chown that
// changes nothing moves the change time, as on the disk below.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using testsupport::bytesOf;

// Both files are made directly in the source with an old access time. The tests then act through
// the mount and compare what the source's own stat reports.
class FileTimes : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
        // A plain file and an encrypted one, both long enough for a header.
        testsupport::writeFile(m_mount.source("plain.txt"), testsupport::patternBytes(5000, 1));
        testsupport::writeFile(m_mount.source("SECRET/served.txt"), testsupport::patternBytes(5000, 2));
        // The encryption rewrites the stored file, so the access times are set after it; in the
        // other order its reads could move the time the tests start from.
        mounttest::encryptWithLibrary(m_mount.source("SECRET/served.txt"), mounttest::kKeyText, mounttest::kKeyName);
        for (const char* name : {"plain.txt", "SECRET/served.txt"}) setPastAccessTime(name);
    }

    // An access time long before the file's change: the source's relatime
    // would move it on any read.
    void setPastAccessTime(const std::string& relative) {
        // The first entry is the access time, the second the modification time. Omitting the
        // second keeps it at the moment of writing, so the access time is older than the change,
        // which is the case where relatime lets a read move it.
        const timespec times[2] = {{kPast, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m_mount.source(relative).c_str(), times, 0), 0);
    }
    // Asks the source, not the mount, so a time the driver only shows differently cannot pass for
    // a stored one. The stat itself moves nothing.
    std::time_t accessTime(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat(m_mount.source(relative).c_str(), &st), 0);
        return st.st_atime;
    }

    static constexpr std::time_t kPast = 1000000000;  // 2001
};

// One integer makes two times comparable in a single step: 2 s and 5 ns become 2000000005.
// Present-day times are near 1.8e18, well inside the signed 64-bit range.
std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Waits until the clock file systems stamp changes with has passed `t`.
void waitPast(const timespec& t) {
    timespec now{};
    // The coarse clock advances only in ticks of some milliseconds, so the loop sleeps and asks
    // again until it is strictly later than the given time; an equal reading is not enough.
    do {
        ::usleep(2000);
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (nanos(now) <= nanos(t));
}

TEST_F(FileTimes, ListingAndStatNeverMoveAccessTimes) {
    for (const char* name : {"plain.txt", "SECRET/served.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat(m_mount.mounted(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atime, kPast) << name << ": the mount shows a moved access time";
    }
    // A long listing also stats each entry, so this covers reading the directories as well as the
    // attributes of both files.
    ASSERT_EQ(mounttest::run("ls -l '" + m_mount.mounted() + "' '" + m_mount.mounted("SECRET") + "' >/dev/null"), 0);
    ASSERT_EQ(mounttest::run("stat '" + m_mount.mounted("plain.txt") + "' '" + m_mount.mounted("SECRET/served.txt") +
                             "' >/dev/null"),
              0);
    EXPECT_EQ(accessTime("plain.txt"), kPast);
    EXPECT_EQ(accessTime("SECRET/served.txt"), kPast);
}

TEST_F(FileTimes, OpenWithoutReadKeepsAccessTimeAndReadMovesIt) {
    for (const char* name : {"plain.txt", "SECRET/served.txt"}) {
        // None of the flags truncates, so the contents survive all three opens and the cat below
        // still has bytes to read.
        for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
            const int fd = ::open(m_mount.mounted(name).c_str(), flags);
            ASSERT_GE(fd, 0) << name;
            ::close(fd);
        }
        EXPECT_EQ(accessTime(name), kPast) << name << ": opened, never read";
        ASSERT_EQ(mounttest::run("cat '" + m_mount.mounted(name) + "' >/dev/null"), 0);
        // Only a later time is asked for, since the exact moment of the read is unknown. Each file
        // is read after its own check above, so the first file's cat does not disturb the
        // second's.
        EXPECT_GT(accessTime(name), kPast) << name << ": read, yet its access time stands";
    }
}

TEST_F(FileTimes, ChownToTheSameOwnerMovesTheChangeTime) {
    for (const char* name : {"plain.txt", "SECRET/served.txt"}) {
        for (const bool throughOpen : {false, true}) {
            SCOPED_TRACE(std::string(name) + (throughOpen ? ", fchown" : ", chown"));
            struct stat before {};
            ASSERT_EQ(::stat(m_mount.source(name).c_str(), &before), 0);
            // Without this wait the chown could fall into the same clock tick as the last change,
            // and a correctly moved change time would compare equal.
            waitPast(before.st_ctim);
            const std::string path = m_mount.mounted(name);
            if (throughOpen) {
                const int fd = ::open(path.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                // An id of -1 means leave as it is, so the call needs no privilege and changes no
                // owner, yet it still counts as a change of the inode.
                EXPECT_EQ(::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0) << std::strerror(errno);
                ::close(fd);
            } else {
                EXPECT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0)
                    << std::strerror(errno);
            }
            struct stat below {};
            // One stat goes to the source and one through the mount, so a stale time kept on the
            // mount's side shows up as a difference.
            struct stat seen {};
            ASSERT_EQ(::stat(m_mount.source(name).c_str(), &below), 0);
            ASSERT_EQ(::stat(path.c_str(), &seen), 0);
            EXPECT_GT(nanos(below.st_ctim), nanos(before.st_ctim)) << "the change time below stands";
            EXPECT_EQ(nanos(seen.st_ctim), nanos(below.st_ctim)) << "the mount shows another change time";
            EXPECT_EQ(below.st_uid, before.st_uid);
            EXPECT_EQ(below.st_gid, before.st_gid);
            EXPECT_EQ(nanos(below.st_mtim), nanos(before.st_mtim)) << "a chown moved the modification time";
        }
    }
}

}  // namespace
