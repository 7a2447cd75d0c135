// The mount's request loop while one request waits: a lock that cannot be
// granted yet keeps one of kl386's threads waiting in the file system below,
// and everything else must still be answered, with the thread that was
// looking for requests (spinning) or with every thread asleep.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::writeFile;

struct LoopCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class RequestLoop : public testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        const std::string reason = mounttest::mountUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
        ASSERT_TRUE(m_mount.start(GetParam().options)) << m_mount.log();
        ASSERT_TRUE(m_mount.loadStandard());
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }

    mounttest::KlMount m_mount;
};

// Whether some process waits for a lock on the file with inode `inode`:
// /proc/locks lists each waiter, marked "->", with the file as
// MAJOR:MINOR:INODE.
bool someoneWaitsForALockOn(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) return true;
    return false;
}

template <typename Condition>
bool waitFor(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST_P(RequestLoop, AWaitingLockHoldsUpNoOtherRequest) {
    const Bytes served = patternBytes(300000, 7);
    writeFile(m_mount.mounted("SECRET/served.dat"), served);
    writeFile(m_mount.mounted("plain.txt"), testsupport::bytesOf("plain\n"));

    // The stored file locked directly in SOURCE; the same lock asked for
    // through the mount waits in kl386 until it is let go.
    const int holder = ::open(m_mount.source("plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const int waiterFd = ::open(m_mount.mounted("plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(waiterFd, 0);
    auto waiter = std::async(std::launch::async, [waiterFd] { return ::flock(waiterFd, LOCK_EX) == 0; });
    struct stat stored {};
    ASSERT_EQ(::fstat(holder, &stored), 0);
    const bool waiting = waitFor([&] { return someoneWaitsForALockOn(stored.st_ino); });

    // Reads, writes, a stat and a listing meanwhile, on a thread of their own
    // so that a stalled mount cannot stall the test.
    auto others = std::async(std::launch::async, [&] {
        if (readFile(m_mount.mounted("SECRET/served.dat")) != served) return std::string("served file read wrong");
        const Bytes written = patternBytes(70000, 11);
        writeFile(m_mount.mounted("SECRET/new.dat"), written);
        if (readFile(m_mount.mounted("SECRET/new.dat")) != written) return std::string("new file read wrong");
        struct stat st {};
        if (::stat(m_mount.mounted("SECRET/new.dat").c_str(), &st) != 0 || st.st_size != 70000)
            return std::string("stat of the new file wrong");
        if (mounttest::output("ls '" + m_mount.mounted("SECRET") + "'") != "new.dat\nserved.dat\n")
            return std::string("listing wrong");
        return std::string();
    });
    const bool answered = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // Let go of the lock whatever happened, so that every thread ends.
    EXPECT_EQ(::flock(holder, LOCK_UN), 0);
    ::close(holder);
    EXPECT_TRUE(waiter.get()) << "the waiting lock was not granted once free";
    ::close(waiterFd);
    EXPECT_TRUE(waiting) << "the lock through the mount never waited";
    EXPECT_TRUE(answered) << "the mount answered nothing else while one request waited";
    EXPECT_EQ(others.get(), "");
}

INSTANTIATE_TEST_SUITE_P(Threads, RequestLoop,
                         testing::Values(LoopCase{"TwoSpinning", {"--threads=2"}},
                                         LoopCase{"TwoSleepingAtOnce", {"--threads=2", "--spin=0"}},
                                         LoopCase{"Default", {}}),
                         [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

}  // namespace
