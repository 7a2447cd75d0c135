// What a test's kl386 mount leaves when it goes however its daemon ended:
// nothing. A daemon killed with its mount still in the table (a dead mount,
// "Transport endpoint is not connected"), a mount still in use, and a daemon
// that mount.fuse3 started rather than the test: the mount is gone from the
// table, the daemon has ended and the temporary directory with SOURCE and
// the control channel is removed.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/MountTable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Ending { DaemonKilled, FileStillOpen, StartedByMountCommand };

struct EndingCase {
    const char* name;
    Ending ending;
};

class MountCleanup : public testing::TestWithParam<EndingCase> {};

// The kl386 process whose command line names `mountPoint`, or -1.
pid_t daemonServing(const std::string& mountPoint) {
    pid_t found = -1;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string commandLine(std::istreambuf_iterator<char>(in), {});
        if (commandLine.find(std::string("kl386") + '\0') != std::string::npos &&
            commandLine.find(mountPoint + '\0') != std::string::npos)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

// Whether `pid` has ended: gone, or a zombie that whoever adopted it has not
// reaped yet.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat(std::istreambuf_iterator<char>(in), {});
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST_P(MountCleanup, LeavesNoMountNoDaemonAndNoDirectory) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    const Ending ending = GetParam().ending;
    if (ending == Ending::StartedByMountCommand) {
        if (::geteuid() != 0) GTEST_SKIP() << "mount.fuse3 with another control channel needs root here";
        if (mounttest::run("command -v mount.fuse3 >/dev/null") != 0)
            GTEST_SKIP() << "mount.fuse3 is missing (Debian package fuse3)";
    }
    std::string directory, mountPoint;
    pid_t daemon = -1;
    int openFile = -1;
    {
        mounttest::KlMount mount;
        mountPoint = mount.mounted();
        directory = std::filesystem::path(mountPoint).parent_path().string();
        if (ending == Ending::StartedByMountCommand) {
            const std::string bin = std::filesystem::path(KL386_BINARY).parent_path().string();
            ASSERT_EQ(mounttest::run("PATH='" + bin + "':/usr/sbin:/usr/bin:/sbin:/bin mount.fuse3 '" + mount.source() +
                                     "' '" + mountPoint + "' -t kl386 -o control=" + mount.controlPath()),
                      0);
            ASSERT_TRUE(testsupport::isMountedAt(mountPoint, "fuse.kl386"));
            daemon = daemonServing(mountPoint);
            ASSERT_GT(daemon, 0);
        } else {
            ASSERT_TRUE(mount.start()) << mount.log();
            daemon = mount.pid();
        }
        if (ending == Ending::DaemonKilled) {
            ASSERT_EQ(::kill(daemon, SIGKILL), 0);
            struct stat st {};
            ASSERT_TRUE(testsupport::waitFor([&] { return ::stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN; }))
                << "the mount is dead";
        }
        if (ending == Ending::FileStillOpen) {
            openFile = ::open(mount.mounted("held.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(openFile, 0);
        }
    }
    EXPECT_FALSE(testsupport::isMountedAt(mountPoint));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(directory))) << directory;
    if (ending == Ending::StartedByMountCommand) {
        EXPECT_TRUE(ended(daemon)) << "kl386 " << daemon << " still runs after its mount went";
    }
    if (openFile >= 0) ::close(openFile);
}

INSTANTIATE_TEST_SUITE_P(Endings, MountCleanup,
                         testing::Values(EndingCase{"DaemonKilled", Ending::DaemonKilled},
                                         EndingCase{"FileStillOpen", Ending::FileStillOpen},
                                         EndingCase{"StartedByMountCommand", Ending::StartedByMountCommand}),
                         testsupport::caseName);

// A test process killed with its mount up (a timeout) runs no destructor:
// its kl386 goes on serving from a directory nobody will remove, or, killed
// as well, leaves a dead mount ("Transport endpoint is not connected"). The
// next run's sweep detaches that mount, which ends a daemon still there,
// and removes the directory.
struct KilledCase {
    const char* name;
    bool daemonKilledToo;
};

class KilledTest : public testing::TestWithParam<KilledCase> {};

TEST_P(KilledTest, LeavesAMountAndADirectoryThatTheNextRunTakesAway) {
    const std::string reason = mounttest::mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    testsupport::TempDir base;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(report[0]);
        ::setenv("TMPDIR", base.path().c_str(), 1);
        mounttest::KlMount mount;
        if (!mount.start()) ::_exit(1);
        const std::string line = std::to_string(mount.pid()) + " " + mount.mounted() + "\n";
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char buffer[512];
    ssize_t got;
    while (line.find('\n') == std::string::npos && (got = ::read(report[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    ASSERT_EQ(::kill(test, SIGKILL), 0);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << "the killed test did not mount";
    const pid_t daemon = static_cast<pid_t>(std::stol(line.substr(0, blank)));
    const std::string mountPoint = line.substr(blank + 1, line.size() - blank - 2);
    const std::string directory = std::filesystem::path(mountPoint).parent_path().string();
    ASSERT_TRUE(testsupport::isMountedAt(mountPoint, "fuse.kl386")) << "the killed test's mount stays";
    ASSERT_FALSE(ended(daemon));
    if (GetParam().daemonKilledToo) {
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
        struct stat st {};
        ASSERT_TRUE(testsupport::waitFor([&] { return ::stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN; }))
            << "the mount is dead";
    }

    testsupport::removeAbandonedTempDirs(base.path().string(), std::chrono::seconds(0));
    EXPECT_FALSE(testsupport::isMountedAt(mountPoint));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(directory))) << directory;
    EXPECT_TRUE(testsupport::waitFor([&] { return ended(daemon); })) << "kl386 " << daemon << " outlived its mount";
    if (!ended(daemon)) ::kill(daemon, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Daemons, KilledTest,
                         testing::Values(KilledCase{"DaemonStillServing", false}, KilledCase{"DaemonKilledToo", true}),
                         testsupport::caseName);

}  // namespace
