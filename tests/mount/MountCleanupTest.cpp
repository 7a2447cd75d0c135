// What a test's kl386 mount leaves when it goes however its daemon ended:
// nothing. A daemon killed with its mount still in the table (a dead mount,
// "Transport endpoint is not connected"), a mount still in use, and a daemon
// that mount.fuse3 started rather than the test: the mount is gone from the
// table, the daemon has ended and the temporary directory with SOURCE and
// the control channel is removed.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/MountTable.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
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

}  // namespace
