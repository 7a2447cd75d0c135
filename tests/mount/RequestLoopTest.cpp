// The mount's request loop while one request waits: a lock that cannot be
// granted yet (which the kernel keeps waiting), or a short read that waits
// for the driver (performed by the watching thread), keeps one of kl386's
// threads busy, and everything else must still be answered, with the
// watching thread spinning or going to sleep at once. Reads from the disk
// pass the watch on before they wait: more readers than threads must all
// be served, each byte right.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <random>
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

using testsupport::waitFor;

TEST_P(RequestLoop, AWaitingLockHoldsUpNoOtherRequest) {
    const Bytes served = patternBytes(300000, 7);
    writeFile(m_mount.mounted("SECRET/served.dat"), served);
    writeFile(m_mount.mounted("plain.txt"), testsupport::bytesOf("plain\n"));

    // The file locked through one open of the mount; the same lock asked for
    // through another waits until it is let go.
    const int holder = ::open(m_mount.mounted("plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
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

// Where the kernel has thread `tid` of this process waiting ("0" while it
// runs).
std::string waitChannelOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel;
}

// A read of a few bytes, which the thread watching the device performs
// itself, waits for the driver while an open of a file whose lease is being
// broken holds the driver: the watch must pass to another thread, which
// answers what needs no driver (directories). The read goes round the page
// cache, so that it is one request of 4 KiB: a read through the cache may
// become several readahead requests, which would each wait for the driver
// and take as many threads (with three, none would be left for the rest).
TEST_P(RequestLoop, AShortReadThatWaitsHoldsUpNoOtherRequest) {
    const Bytes served = patternBytes(300000, 5);
    writeFile(m_mount.mounted("SECRET/served.dat"), served);
    writeFile(m_mount.source("leased.txt"), testsupport::bytesOf("leased\n"));
    const int servedFd = ::open(m_mount.mounted("SECRET/served.dat").c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    ASSERT_GE(servedFd, 0);
    // Served files go through the page cache, where a read would bring the
    // kernel's readahead along (up to two requests of 128 KiB): read just
    // the page asked for, a short read.
    ASSERT_EQ(::posix_fadvise(servedFd, 0, 0, POSIX_FADV_RANDOM), 0);

    // A write lease in SOURCE: an open by kl386 waits until it is let go (or
    // the kernel's lease-break time ends). The break signals this process.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
    const int leaseFd = ::open(m_mount.source("leased.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(leaseFd, 0);
    if (::fcntl(leaseFd, F_SETLEASE, F_WRLCK) != 0) {
        ::close(leaseFd);
        ::close(servedFd);
        ::sigaction(SIGIO, &previous, nullptr);
        GTEST_SKIP() << "SOURCE's file system grants no leases";
    }
    struct stat leased {};
    ASSERT_EQ(::fstat(leaseFd, &leased), 0);
    auto opener = std::async(std::launch::async, [&] {
        const int fd = ::open(m_mount.mounted("leased.txt").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    const bool breaking = waitFor([&] {
        std::ifstream locks("/proc/locks");
        const std::string file = ":" + std::to_string(leased.st_ino) + " ";
        std::string line;
        while (std::getline(locks, line))
            if (line.find("BREAKING") != std::string::npos && line.find(file) != std::string::npos) return true;
        return false;
    });

    std::atomic<pid_t> readerTid{0};
    auto reader = std::async(std::launch::async, [&] {
        readerTid = ::gettid();
        alignas(4096) static unsigned char block[4096];
        return ::pread(servedFd, block, sizeof block, 0) == 4096 &&
               std::equal(std::begin(block), std::end(block), served.begin());
    });
    const bool readerWaits = waitFor([&] {
        const pid_t tid = readerTid.load();
        if (tid == 0) return false;
        const std::string channel = waitChannelOf(tid);
        return !channel.empty() && channel != "0";
    });

    // What needs no decision of the driver, which is busy: directories.
    auto others = std::async(std::launch::async, [&] {
        struct stat st {};
        if (::stat(m_mount.mounted("SECRET").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::string("stat of a directory failed");
        if (::mkdir(m_mount.mounted("made").c_str(), 0700) != 0 || ::stat(m_mount.source("made").c_str(), &st) != 0)
            return std::string("mkdir failed");
        if (::rmdir(m_mount.mounted("made").c_str()) != 0) return std::string("rmdir failed");
        return std::string();
    });
    const bool answered = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // Let go of the lease whatever happened, so that every thread ends.
    EXPECT_EQ(::fcntl(leaseFd, F_SETLEASE, F_UNLCK), 0);
    ::close(leaseFd);
    EXPECT_TRUE(opener.get()) << "the open of the leased file failed once the lease was let go";
    EXPECT_TRUE(reader.get()) << "the served read went wrong";
    ::close(servedFd);
    ::sigaction(SIGIO, &previous, nullptr);
    EXPECT_TRUE(breaking) << "the open through the mount never broke the lease";
    EXPECT_TRUE(readerWaits) << "the served read never waited";
    EXPECT_TRUE(answered) << "the mount answered nothing else while a short read waited";
    EXPECT_EQ(others.get(), "");
}

// Readers of a served file round the page cache (O_DIRECT), more of them
// than the mount has threads, while SOURCE's copy of the file is dropped
// from the cache again and again: nearly every read waits for the disk and
// passes the watch on, and some find their pages cached in part.
TEST_P(RequestLoop, MoreReadersFromTheDiskThanThreadsAreAllServed) {
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kBlocks = 512;
    constexpr int kReaders = 8;
    constexpr int kReadsEach = 300;
    const Bytes served = patternBytes(kBlock * kBlocks, 13);
    writeFile(m_mount.mounted("SECRET/served.dat"), served);
    const int stored = ::open(m_mount.source("SECRET/served.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stored, 0);
    ASSERT_EQ(::fdatasync(stored), 0);
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        while (!done.load()) {
            (void)::posix_fadvise(stored, 0, 0, POSIX_FADV_DONTNEED);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::future<std::string>> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.push_back(std::async(std::launch::async, [&, r] {
            const int fd = ::open(m_mount.mounted("SECRET/served.dat").c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
            if (fd < 0) return std::string("open failed");
            std::mt19937 rng(static_cast<std::uint32_t>(r));
            alignas(4096) static thread_local unsigned char block[2 * kBlock];
            std::string fault;
            for (int i = 0; i < kReadsEach && fault.empty(); ++i) {
                // One block or two, so that a read may span cached and
                // uncached pages of SOURCE.
                const std::size_t index = rng() % (kBlocks - 1);
                const std::size_t length = (rng() % 2 + 1) * kBlock;
                const ssize_t got = ::pread(fd, block, length, static_cast<off_t>(index * kBlock));
                if (got != static_cast<ssize_t>(length))
                    fault = "short read at block " + std::to_string(index);
                else if (!std::equal(block, block + length,
                                     served.begin() + static_cast<std::ptrdiff_t>(index * kBlock)))
                    fault = "bytes wrong at block " + std::to_string(index);
            }
            ::close(fd);
            return fault;
        }));
    bool answered = true;
    for (auto& reader : readers)
        answered = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready && answered;
    done = true;
    dropper.join();
    ::close(stored);
    ASSERT_TRUE(answered) << "readers were left waiting";
    for (auto& reader : readers) EXPECT_EQ(reader.get(), "");
}

INSTANTIATE_TEST_SUITE_P(Threads, RequestLoop,
                         testing::Values(LoopCase{"ThreeSpinning", {"--threads=3"}},
                                         LoopCase{"ThreeSleepingAtOnce", {"--threads=3", "--spin=0"}},
                                         LoopCase{"Default", {}}),
                         testsupport::caseName);

}  // namespace
