// The request loop on its own, over a file system of the test's making
// mounted for real: a file whose reads wait for the disk (they say so, as
// the reads of a mount do, and then wait until the test lets them go), and
// a file whose reads are answered at once. While several reads wait for the
// disk, or readers come several at a time, the loop's free threads wait on
// the device themselves, so that the kernel wakes one of them for each
// request as it comes; once that is over, they leave the device to one
// watching thread again. An exit or an unmount ends the loop with threads
// on the device. A file whose short reads look for the disk's answer awake
// (awaitDisk) shows when they do so and when they sleep after all.

#include "platform/fuse/RequestLoop.h"
#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::fuse_backing::LoopSettings;

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;
constexpr fuse_ino_t kDiskFile = 2;   // "disk": its reads wait for the disk
constexpr fuse_ino_t kQuickFile = 3;  // "quick": its reads are answered at once
constexpr fuse_ino_t kLookFile = 4;   // "look": its reads look for the disk's answer awake
constexpr off_t kFileSize = 1 << 20;
constexpr std::size_t kBlock = 4096;

// What a byte of either file reads as.
char byteAt(fuse_ino_t inode, off_t offset) {
    return static_cast<char>((offset * 7 + static_cast<off_t>(inode)) & 0xff);
}

// Where the reads of "disk" wait until the test lets them go, and which
// threads performed the reads of "quick".
class Disk {
public:
    void enter() {
        std::unique_lock lock(m_mutex);
        m_inside.insert(::gettid());
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        m_inside.erase(::gettid());
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::set<pid_t> inside() const {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }
    void noteQuick() {
        std::lock_guard lock(m_mutex);
        m_quickThreads.insert(::gettid());
    }
    std::set<pid_t> takeQuickThreads() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_quickThreads, {});
    }

    // The disk's answer to the reads of "look": a look finds it from the
    // `answerAt`th look of a read on (0: never), or once answered() is called.
    void answerAt(int looks) { m_answerAt = looks; }
    void answer() { m_answered = true; }
    bool look(int& looks) {
        ++looks;
        std::lock_guard lock(m_mutex);
        m_looking.insert(::gettid());
        return m_answered || (m_answerAt > 0 && looks >= m_answerAt);
    }
    // Threads that are looking or have looked for the answer.
    std::set<pid_t> lookers() const {
        std::lock_guard lock(m_mutex);
        return m_looking;
    }
    struct Awaited {
        bool answered;  // the read's looks found the answer
        int looks;
    };
    void noteAwaited(Awaited awaited) {
        std::lock_guard lock(m_mutex);
        m_awaited.push_back(awaited);
    }
    std::vector<Awaited> awaited() const {
        std::lock_guard lock(m_mutex);
        return m_awaited;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::set<pid_t> m_inside;
    std::set<pid_t> m_quickThreads;
    std::atomic<int> m_answerAt{0};
    std::atomic<bool> m_answered{false};
    std::set<pid_t> m_looking;
    std::vector<Awaited> m_awaited;
};

Disk& diskOf(fuse_req_t request) { return *static_cast<Disk*>(fuse_req_userdata(request)); }

struct stat attributesOf(fuse_ino_t inode) {
    struct stat st {};
    st.st_ino = inode;
    if (inode == kRoot) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_size = kFileSize;
    }
    return st;
}

void fsLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    const fuse_ino_t inode = parent != kRoot                   ? 0
                             : std::strcmp(name, "disk") == 0  ? kDiskFile
                             : std::strcmp(name, "quick") == 0 ? kQuickFile
                             : std::strcmp(name, "look") == 0  ? kLookFile
                                                               : 0;
    if (inode == 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = inode;
    entry.attr = attributesOf(inode);
    fuse_reply_entry(request, &entry);
}

void fsGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    const struct stat st = attributesOf(inode);
    fuse_reply_attr(request, &st, 0);
}

void fsOpen(fuse_req_t request, fuse_ino_t, fuse_file_info* fi) {
    // Round the page cache: each read of a program is one request.
    fi->direct_io = 1;
    fuse_reply_open(request, fi);
}

void fsRead(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    if (inode == kDiskFile) {
        // As a mount's read does when the page cache below misses.
        platform::fuse_backing::beforeWaiting();
        diskOf(request).enter();
    } else if (inode == kLookFile) {
        // As a mount's short read does when the page cache below misses:
        // it looks, and sleeps only when looking did not find the answer.
        Disk& disk = diskOf(request);
        int looks = 0;
        auto look = [&] { return disk.look(looks); };
        const bool answered = platform::fuse_backing::awaitDisk(size, look);
        disk.noteAwaited({answered, looks});
        if (!answered) disk.enter();
    } else {
        diskOf(request).noteQuick();
    }
    const std::size_t length = offset >= kFileSize ? 0 : std::min<std::size_t>(size, kFileSize - offset);
    std::vector<char> data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = byteAt(inode, offset + static_cast<off_t>(i));
    fuse_reply_buf(request, data.data(), data.size());
}

// The threads of this process named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
}

std::string waitChannelOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string channel;
    std::getline(in, channel);
    return channel;
}

// Where the kernel has a thread waiting in epoll_wait.
bool waitsOnEpoll(pid_t tid) { return waitChannelOf(tid).find("epoll") != std::string::npos; }

// Where the kernel has a thread waiting on a futex: a thread of the loop
// that waits for the watch, off the device.
bool waitsOnFutex(pid_t tid) { return waitChannelOf(tid).find("futex") != std::string::npos; }

using testsupport::waitFor;

// Reads `count` blocks of the file at `path` through one open, one after
// another from `offset` on; "" when they read right.
std::string readBlocks(const std::string& path, fuse_ino_t inode, off_t offset, int count = 1) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
    std::string fault;
    for (int n = 0; n < count && fault.empty(); ++n) {
        const off_t at = (offset + n * static_cast<off_t>(kBlock)) % kFileSize;
        char block[kBlock];
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got != static_cast<ssize_t>(sizeof block)) {
            fault = "read gave " + std::to_string(got);
            break;
        }
        for (std::size_t i = 0; i < sizeof block && fault.empty(); ++i)
            if (block[i] != byteAt(inode, at + static_cast<off_t>(i))) fault = "byte " + std::to_string(i) + " wrong";
    }
    ::close(fd);
    return fault;
}

// Reads of "look" through an open of their own, `bytes` at a time, from
// `offset` on; "" when they read right.
std::string readLook(const std::string& path, off_t offset, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
    std::vector<char> data(bytes);
    const ssize_t got = ::pread(fd, data.data(), bytes, offset);
    ::close(fd);
    if (got != static_cast<ssize_t>(bytes)) return "read gave " + std::to_string(got);
    for (std::size_t i = 0; i < bytes; ++i)
        if (data[i] != byteAt(kLookFile, offset + static_cast<off_t>(i))) return "byte " + std::to_string(i) + " wrong";
    return "";
}

struct LoopCase {
    const char* name;
    unsigned threads;
    unsigned readers;  // reads of "disk" held at once, fewer than the threads
    std::chrono::microseconds spin;
    std::chrono::microseconds diskSpin{250};
    int diskLookers = -1;
    // Free threads that look awake on the device before they wait there
    // (0: every free thread waits in epoll at once, which the tests see).
    int deviceLookers = 0;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class DiskBoundLoop : public testing::TestWithParam<LoopCase> {
protected:
    static void SetUpTestSuite() {
        // The test's mounts in a mount namespace of its own, before any
        // thread starts: a namespace that another program makes meanwhile
        // (unshare -m) would otherwise hold a copy of them, and an unmount
        // here would not end their connections.
        s_ownNamespace =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the request loop's tests need /dev/fuse";
        if (!s_ownNamespace) GTEST_SKIP() << "the request loop's tests need a mount namespace of their own (root)";
        std::filesystem::create_directory(m_dir.path() / "mnt");
        fuse_lowlevel_ops ops{};
        ops.lookup = fsLookup;
        ops.getattr = fsGetattr;
        ops.open = fsOpen;
        ops.read = fsRead;
        char program[] = "request-loop-test";
        char* argv[] = {program, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        m_session = fuse_session_new(&args, &ops, sizeof ops, &m_disk);
        ASSERT_NE(m_session, nullptr);
        ASSERT_EQ(fuse_session_mount(m_session, mounted().c_str()), 0);
        m_mounted = true;
        LoopSettings settings;
        settings.threads = GetParam().threads;
        settings.spin = GetParam().spin;
        settings.diskSpin = GetParam().diskSpin;
        settings.diskLookers = GetParam().diskLookers;
        settings.deviceLookers = GetParam().deviceLookers;
        m_served = std::async(std::launch::async,
                              [this, settings] { return platform::fuse_backing::serveRequests(m_session, settings); });
        // Every thread of the loop is up before the test counts them.
        ASSERT_TRUE(waitFor([&] { return threadsNamed("fuse-requests").size() == GetParam().threads; }))
            << "the loop's threads did not start";
        ASSERT_EQ(readBlocks(mounted("quick"), kQuickFile, 0), "");
    }

    void TearDown() override {
        m_disk.answer();
        m_disk.open();
        for (auto& reader : m_readers)
            if (reader.valid()) reader.wait();
        if (m_mounted) {
            if (::umount2(mounted().c_str(), 0) != 0) ::umount2(mounted().c_str(), MNT_DETACH);
        }
        // Ended by the unmount; told to exit should a test have failed
        // before the loop could end.
        if (m_served.valid() && m_served.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            fuse_session_exit(m_session);
            m_served.wait();
        }
        if (m_session) {
            fuse_session_unmount(m_session);
            fuse_session_destroy(m_session);
        }
    }

    std::string mounted(const std::string& name = {}) const { return m_dir.file("mnt/" + name); }

    // Starts GetParam().readers reads of "disk" and waits until the file
    // system holds all of them at once.
    bool holdDiskReads() {
        for (unsigned r = 0; r < GetParam().readers; ++r)
            m_readers.push_back(std::async(std::launch::async, [this, r] {
                return readBlocks(mounted("disk"), kDiskFile, static_cast<off_t>(r * 3 * kBlock));
            }));
        return waitFor([&] { return m_disk.inside().size() == GetParam().readers; });
    }

    // The loop's threads that hold no read of "disk".
    std::vector<pid_t> freeThreads() const {
        const std::set<pid_t> inside = m_disk.inside();
        std::vector<pid_t> free;
        for (pid_t tid : threadsNamed("fuse-requests"))
            if (inside.count(tid) == 0) free.push_back(tid);
        return free;
    }

    // Whether every thread that holds no read of "disk" waits on the
    // device, waiting a while for them to get there.
    bool freeThreadsWaitOnTheDevice() const {
        const std::size_t expected = GetParam().threads - GetParam().readers;
        return waitFor([&] {
            const std::vector<pid_t> free = freeThreads();
            return free.size() == expected && std::all_of(free.begin(), free.end(), waitsOnEpoll);
        });
    }

    std::string readersResult() {
        m_disk.open();
        std::string result;
        for (auto& reader : m_readers) {
            if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "a reader hung";
            const std::string fault = reader.get();
            if (!fault.empty()) result = fault;
        }
        m_readers.clear();
        return result;
    }

    bool loopEnded() { return m_served.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

    static bool s_ownNamespace;
    testsupport::TempDir m_dir;
    Disk m_disk;
    fuse_session* m_session = nullptr;
    bool m_mounted = false;
    std::future<int> m_served;
    std::vector<std::future<std::string>> m_readers;
};

bool DiskBoundLoop::s_ownNamespace = false;

TEST_P(DiskBoundLoop, FreeThreadsWaitOnTheDeviceWhileReadsWaitForTheDisk) {
    ASSERT_TRUE(holdDiskReads()) << "the reads were not performed side by side";
    // Every thread that holds no read waits on the device itself: the next
    // request wakes one of them, without a chain of hand-offs.
    EXPECT_TRUE(freeThreadsWaitOnTheDevice()) << "free threads do not wait on the device";
    // The mount keeps answering meanwhile, from those threads.
    auto quick = std::async(std::launch::async, [&] { return readBlocks(mounted("quick"), kQuickFile, 5 * kBlock); });
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a quick read was held up";
    EXPECT_EQ(quick.get(), "");
    EXPECT_EQ(readersResult(), "");
}

TEST_P(DiskBoundLoop, OnceNothingWaitsForTheDiskOneThreadWatchesAgain) {
    ASSERT_TRUE(holdDiskReads());
    ASSERT_TRUE(freeThreadsWaitOnTheDevice());
    ASSERT_EQ(readersResult(), "");
    // The threads leave the device to one watching thread, which performs
    // the requests of a single stream itself, one after another: all the
    // others wait for the watch (a thread that looks on the device awake
    // waits in no epoll either).
    EXPECT_TRUE(waitFor([&] {
        const std::vector<pid_t> threads = threadsNamed("fuse-requests");
        return std::count_if(threads.begin(), threads.end(), waitsOnFutex) + 1 >=
               static_cast<std::ptrdiff_t>(threads.size());
    })) << "threads stayed on the device";
    // A watching thread that other programs keep off its processor rightly
    // hands the watch on, so on a busy machine a run of a stream may be
    // served by two (about every second run with every processor kept busy):
    // of ten runs, one is served by a single thread.
    std::size_t fewest = 0;
    for (int run = 0; run < 10 && fewest != 1; ++run) {
        (void)m_disk.takeQuickThreads();
        ASSERT_EQ(readBlocks(mounted("quick"), kQuickFile, 0, 200), "");
        const std::size_t served = m_disk.takeQuickThreads().size();
        if (run == 0 || served < fewest) fewest = served;
    }
    EXPECT_EQ(fewest, 1u) << "a single stream was served by several threads";
}

// Readers whose reads are answered at once, several at a time: their
// requests come faster than one thread could hand them on, and the free
// threads wait on the device for them too, until the readers stop.
TEST_P(DiskBoundLoop, ManyReadersAtOnceAreTakenByThreadsOnTheDevice) {
    std::atomic<bool> stop{false};
    std::vector<std::future<std::string>> readers;
    for (unsigned r = 0; r < GetParam().readers; ++r)
        readers.push_back(std::async(std::launch::async, [&, r] {
            std::string fault;
            while (!stop.load() && fault.empty())
                fault = readBlocks(mounted("quick"), kQuickFile, static_cast<off_t>(r * 7 * kBlock), 50);
            return fault;
        }));
    const bool onTheDevice = waitFor([&] {
        const std::vector<pid_t> threads = threadsNamed("fuse-requests");
        return std::count_if(threads.begin(), threads.end(), waitsOnEpoll) >= 2;
    });
    stop = true;
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a reader hung";
        EXPECT_EQ(reader.get(), "");
    }
    EXPECT_TRUE(onTheDevice) << "free threads stayed off the device while readers came at once";
    EXPECT_TRUE(waitFor([&] {
        const std::vector<pid_t> threads = threadsNamed("fuse-requests");
        return std::count_if(threads.begin(), threads.end(), waitsOnFutex) + 1 >=
               static_cast<std::ptrdiff_t>(threads.size());
    })) << "threads stayed on the device after the readers stopped";
}

// A short read whose looks never find the answer sleeps once its spin is
// over, as any read that waits for the disk.
TEST_P(DiskBoundLoop, AShortReadThatFindsNoAnswerSleepsAfterItsSpin) {
    auto reader = std::async(std::launch::async, [&] { return readLook(mounted("look"), kBlock, kBlock); });
    const bool slept = waitFor([&] { return m_disk.inside().size() == 1; });
    m_disk.open();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read hung";
    EXPECT_EQ(reader.get(), "");
    EXPECT_TRUE(slept) << "the read did not sleep after looking";
    const auto awaited = m_disk.awaited();
    ASSERT_EQ(awaited.size(), 1u);
    EXPECT_FALSE(awaited[0].answered);
    EXPECT_GT(awaited[0].looks, 1) << "the read did not look for the answer before it slept";
}

// As the signal handlers do: the loop ends once the reads that wait for the
// disk are done, and every thread on the device returns.
TEST_P(DiskBoundLoop, AnExitWithThreadsOnTheDeviceEndsTheLoop) {
    ASSERT_TRUE(holdDiskReads());
    ASSERT_TRUE(freeThreadsWaitOnTheDevice());
    fuse_session_exit(m_session);
    EXPECT_EQ(readersResult(), "") << "reads under way at the exit were not answered";
    ASSERT_TRUE(loopEnded()) << "the loop did not end";
    EXPECT_EQ(m_served.get(), 0);
    EXPECT_TRUE(threadsNamed("fuse-requests").empty());
}

// A lazy unmount while reads wait for the disk: they are answered, and
// once the last of them closes its file the loop ends.
TEST_P(DiskBoundLoop, AnUnmountWithThreadsOnTheDeviceEndsTheLoop) {
    ASSERT_TRUE(holdDiskReads());
    ASSERT_TRUE(freeThreadsWaitOnTheDevice());
    ASSERT_EQ(::umount2(mounted().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    m_mounted = false;
    EXPECT_EQ(readersResult(), "") << "reads under way at the unmount were not answered";
    ASSERT_TRUE(loopEnded()) << "the loop did not end";
    EXPECT_EQ(m_served.get(), 0);
    EXPECT_TRUE(threadsNamed("fuse-requests").empty());
}

// Loops whose short reads look long enough for any test: a read that
// looks keeps looking until the test has the disk answer.
using AwaitingLoop = DiskBoundLoop;

TEST_P(AwaitingLoop, AShortReadLooksAwakeUntilTheDiskAnswers) {
    m_disk.answerAt(25);
    EXPECT_EQ(readLook(mounted("look"), 3 * kBlock, kBlock), "");
    const auto awaited = m_disk.awaited();
    ASSERT_EQ(awaited.size(), 1u);
    EXPECT_TRUE(awaited[0].answered) << "the read slept although its looks found the answer";
    EXPECT_EQ(awaited[0].looks, 25);
}

TEST_P(AwaitingLoop, ALongReadSleepsWithoutLooking) {
    m_disk.answerAt(1);
    m_disk.open();
    EXPECT_EQ(readLook(mounted("look"), 0, 128 * 1024), "");
    const auto awaited = m_disk.awaited();
    ASSERT_FALSE(awaited.empty());
    for (const auto& each : awaited) {
        EXPECT_FALSE(each.answered);
        EXPECT_EQ(each.looks, 0) << "a long read looked for the disk awake";
    }
}

// One looker at most (the settings): a second read that waits meanwhile
// sleeps at once, and the mount keeps answering others.
TEST_P(AwaitingLoop, ReadsBeyondTheLookersSleepAtOnce) {
    auto first = std::async(std::launch::async, [&] { return readLook(mounted("look"), 0, kBlock); });
    ASSERT_TRUE(waitFor([&] { return m_disk.lookers().size() == 1; })) << "the first read did not look";
    auto second = std::async(std::launch::async, [&] { return readLook(mounted("look"), 8 * kBlock, kBlock); });
    ASSERT_TRUE(waitFor([&] { return m_disk.inside().size() == 1; })) << "the second read did not sleep";
    EXPECT_EQ(readBlocks(mounted("quick"), kQuickFile, 2 * kBlock), "");
    m_disk.answer();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), "");
    m_disk.open();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(second.get(), "");
    // In the order the reads were done with waiting: the second first.
    const auto awaited = m_disk.awaited();
    ASSERT_EQ(awaited.size(), 2u);
    EXPECT_FALSE(awaited[0].answered);
    EXPECT_EQ(awaited[0].looks, 0) << "more reads looked at once than the settings allow";
    EXPECT_TRUE(awaited[1].answered);
}

INSTANTIATE_TEST_SUITE_P(Loops, AwaitingLoop,
                         testing::Values(LoopCase{"OneLooker", 6, 3, std::chrono::microseconds{50},
                                                  std::chrono::microseconds{60'000'000}, 1},
                                         LoopCase{"OneLookerSleepingAtOnce", 6, 3, std::chrono::microseconds{0},
                                                  std::chrono::microseconds{60'000'000}, 1}),
                         testsupport::caseName);

// Off a loop's thread nothing looks: the read waits as usual.
TEST(AwaitDisk, OffTheLoopsThreadsNothingLooks) {
    int looks = 0;
    auto look = [&] {
        ++looks;
        return true;
    };
    EXPECT_FALSE(platform::fuse_backing::awaitDisk(kBlock, look));
    EXPECT_EQ(looks, 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, DiskBoundLoop,
                         testing::Values(LoopCase{"Spinning", 6, 3, std::chrono::microseconds{50}},
                                         LoopCase{"SleepingAtOnce", 6, 3, std::chrono::microseconds{0}},
                                         LoopCase{"OneThreadFree", 5, 4, std::chrono::microseconds{50}},
                                         LoopCase{"LookingOnTheDevice", 6, 3, std::chrono::microseconds{50},
                                                  std::chrono::microseconds{250}, -1, 2}),
                         testsupport::caseName);

}  // namespace
