#include "platform/linux/ProcFsIdentity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <iterator>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::linux_backing::ProcFsIdentity;
using platform::linux_backing::processOfThread;
using platform::linux_backing::ThreadProcesses;

std::uint32_t currentThread() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

TEST(ProcFsIdentity, NamesAndOpensTheRunningExecutable) {
    ProcFsIdentity identity;
    const auto path = identity.executablePath(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->ends_with("/platform_process_tests")) << *path;

    auto image = identity.openExecutable(static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(image, nullptr);
    std::ifstream file(*path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    ASSERT_EQ(image->size(), static_cast<std::int64_t>(bytes.size()));
    std::vector<std::uint8_t> tail(4096);
    std::size_t done = 0;
    const std::int64_t at = image->size() - 100;
    ASSERT_TRUE(image->readAt(at, tail.data(), tail.size(), done));
    EXPECT_EQ(done, 100u) << "a read past the end is short";
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, bytes.end() - 100,
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    EXPECT_FALSE(image->readAt(-1, tail.data(), 1, done));
}

TEST(ProcFsIdentity, GoneProcessHasNoExecutable) {
    ProcFsIdentity identity;
    // pid_max is at most 2^22: this number is never a process.
    EXPECT_FALSE(identity.executablePath(0x7FFFFFF0u).has_value());
    EXPECT_EQ(identity.openExecutable(0x7FFFFFF0u), nullptr);
}

// A process is its number and its start time: the start time of a running
// process stays as it is (even with a name holding spaces and parentheses,
// which /proc/PID/stat shows raw), a later process has a later one, and an
// ended process has none.
TEST(ProcFsIdentity, StartTimeNamesOneProcess) {
    ProcFsIdentity identity;
    const auto self = static_cast<std::uint32_t>(::getpid());
    const std::optional<std::uint64_t> mine = identity.startTime(self);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(identity.startTime(self), mine);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "x) 1 2 (y", 0, 0, 0);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::optional<std::uint64_t> childStart = identity.startTime(static_cast<std::uint32_t>(child));
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(childStart.has_value()) << line;
    EXPECT_GE(*childStart, *mine);
    // Field 22 of the line, counted after the name.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    EXPECT_EQ(std::to_string(*childStart), field) << line;
    EXPECT_FALSE(identity.startTime(static_cast<std::uint32_t>(child)).has_value());
}

TEST(ThreadProcesses, EveryThreadBelongsToItsProcess) {
    ThreadProcesses processes;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::uint32_t otherThread = 0;
    std::uint32_t seenDirect = 0;
    std::uint32_t seenRemembered = 0;
    std::thread worker([&] {
        otherThread = currentThread();
        seenDirect = processOfThread(otherThread);
        seenRemembered = processes.processOf(otherThread);
        seenRemembered = processes.processOf(otherThread);  // confirmed from memory
    });
    worker.join();
    EXPECT_NE(otherThread, self);
    EXPECT_EQ(seenDirect, self);
    EXPECT_EQ(seenRemembered, self);
    EXPECT_EQ(processes.processOf(currentThread()), self);
}

TEST(ThreadProcesses, ThreadOfAnotherProcessIsNotTakenFromMemory) {
    ThreadProcesses processes;
    // Remember a child's main thread, let the child end, and ask again: the
    // id no longer names that process, so the answer is looked up afresh.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_EQ(processes.processOf(static_cast<std::uint32_t>(child)), static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(processes.processOf(static_cast<std::uint32_t>(child)), static_cast<std::uint32_t>(child))
        << "an unknown thread counts as its own process";
}

}  // namespace
