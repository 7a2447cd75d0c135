// kl386's mount options and set-up mistakes on real mounts: -o options as
// FUSE file systems take them, other users under allow_other (their requests
// behave as on the plain directory; the control channel still answers only
// the user who mounted), a mount point that holds files, a mount whose kl386
// was killed, and two mounts at once, each with its own control channel.

#include "library/include/korveld.h"
#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"
#include "tests/support/MountTable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using mounttest::KlMount;
using mounttest::output;
using mounttest::run;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class MountOptionsTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string reason = mounttest::mountUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    }
    // kl386 in the foreground with `arguments`; its standard error and exit
    // code, for starts that must fail at once.
    static std::string failedStart(const std::string& arguments) {
        return output("timeout 20 " + std::string(KL386_BINARY) + " -f " + arguments + " 2>&1 >/dev/null; echo \"exit $?\"");
    }
};

TEST_F(MountOptionsTest, MountPointHoldingFilesIsRefusedUnlessNonempty) {
    KlMount mount;
    testsupport::writeFile(mount.mounted("notes.txt"), testsupport::bytesOf("mine"));
    const std::string err = failedStart(quoted(mount.source()) + " " + quoted(mount.mounted()));
    EXPECT_NE(err.find(mount.mounted() + " is not empty"), std::string::npos) << err;
    EXPECT_NE(err.find("-o nonempty"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    EXPECT_FALSE(testsupport::isMountedAt(mount.mounted()));
    EXPECT_EQ(::access(mount.controlPath().c_str(), F_OK), -1) << "a refused start leaves no channel";

    ASSERT_TRUE(mount.start({"-o", "nonempty"})) << mount.log();
    EXPECT_EQ(::access(mount.mounted("notes.txt").c_str(), F_OK), -1) << "the mount shows SOURCE, not the files below";
    ASSERT_TRUE(mount.stop());
    EXPECT_EQ(testsupport::readFile(mount.mounted("notes.txt")), testsupport::bytesOf("mine")) << "the files stay";
}

TEST_F(MountOptionsTest, MountOverALiveMountIsRefusedWithWhatIsMountedThere) {
    KlMount first;
    ASSERT_TRUE(first.start()) << first.log();
    testsupport::TempDir other;
    const std::string err = failedStart("--control=" + quoted(other.file("control")) + " " + quoted(first.source()) +
                                        " " + quoted(first.mounted()));
    EXPECT_NE(err.find(first.mounted() + " is a mount point already (fuse.kl386 C:" + first.source() + ")"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("fusermount3 -u " + first.mounted()), std::string::npos) << err;

    // The same mount started again, with its own channel: what is wrong is
    // the mount point, which is served already, not the channel.
    const std::string again = failedStart("--control=" + quoted(first.controlPath()) + " " +
                                          quoted(first.source()) + " " + quoted(first.mounted()));
    EXPECT_TRUE(again.starts_with("kl386: " + first.mounted() + " is a mount point already (fuse.kl386 C:" +
                                  first.source() + "); `fusermount3 -u " + first.mounted() + "` ends that mount\n"))
        << again;
    EXPECT_TRUE(again.ends_with("exit 1\n")) << again;
}

// A mount namespace made while the mount was there (a container, a sandboxed
// program) keeps a copy of it after `fusermount3 -u`, and kl386 goes on
// serving that copy: a new start on the same channel says so, with the
// daemon's pid, instead of naming a mount that is no longer to be seen.
TEST_F(MountOptionsTest, DaemonKeptByACopyInAnotherNamespaceIsNamedWithItsPid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (run("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "unshare (util-linux) is missing";
    KlMount mount;
    ASSERT_TRUE(mount.start()) << mount.log();
    // The namespace lives as long as this child; it holds the copy.
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(keeper, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{keeper};
    const std::string copied = "/proc/" + std::to_string(keeper) + "/mounts";
    // Only once unshare runs sleep has it made its copies private: before,
    // an unmount here could still reach the copy through propagation.
    const std::string program = "/proc/" + std::to_string(keeper) + "/comm";
    bool hasCopy = false;
    for (int i = 0; i < 250 && !hasCopy; ++i) {
        hasCopy = output("cat " + program + " 2>/dev/null") == "sleep\n" &&
                  output("grep -c ' " + mount.mounted() + " fuse.kl386 ' " + copied + " 2>/dev/null") == "1\n";
        if (!hasCopy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(hasCopy) << "the namespace did not take a copy of the mount";
    ASSERT_EQ(run("fusermount3 -u " + quoted(mount.mounted())), 0);
    EXPECT_FALSE(testsupport::isMountedAt(mount.mounted()));

    const std::string err = failedStart("--control=" + quoted(mount.controlPath()) + " " + quoted(mount.source()) +
                                        " " + quoted(mount.mounted()));
    const std::string pid = std::to_string(mount.pid());
    EXPECT_NE(err.find("is still held by the kl386 (pid " + pid + ") that served " + mount.mounted() +
                       ", which is no longer mounted here"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("`kill " + pid + "` ends it now"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
}

// Other users who can reach SOURCE can read the stored files, and those of
// the word cipher decrypt without a key: the mount says so when it starts,
// and says nothing while a directory on the way keeps them out.
TEST_F(MountOptionsTest, SourceOpenToOtherUsersIsWarnedOf) {
    KlMount mount;
    ASSERT_EQ(::chmod(mount.source("..").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mount.source().c_str(), 0755), 0);
    ASSERT_TRUE(mount.start()) << mount.log();
    const std::string warning = "kl386: warning: " + mount.source() + " is open to other users (mode 0755): they can "
                                "read the stored files, and a file of the word cipher carries its own key; "
                                "`chmod 700 " + mount.source() + "` keeps them out\n";
    EXPECT_NE(mount.log().find(warning), std::string::npos) << mount.log();
    ASSERT_TRUE(mount.stop());

    ASSERT_EQ(::chmod(mount.source("..").c_str(), 0700), 0);
    ASSERT_TRUE(mount.start()) << mount.log();
    EXPECT_EQ(mount.log().find("open to other users"), std::string::npos) << "the parent keeps them out: " << mount.log();
    ASSERT_TRUE(mount.stop());

    ASSERT_EQ(::chmod(mount.source("..").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mount.source().c_str(), 0700), 0);
    ASSERT_TRUE(mount.start()) << mount.log();
    EXPECT_EQ(mount.log().find("open to other users"), std::string::npos) << mount.log();
}

TEST_F(MountOptionsTest, KilledMountIsNamedWithTheCommandThatClearsIt) {
    KlMount mount;
    ASSERT_TRUE(mount.start()) << mount.log();
    ASSERT_EQ(::kill(mount.pid(), SIGKILL), 0);
    ::waitpid(mount.pid(), nullptr, 0);
    const std::string err = failedStart(quoted(mount.source()) + " " + quoted(mount.mounted()));
    EXPECT_NE(err.find("an earlier mount is still at " + mount.mounted()), std::string::npos) << err;
    EXPECT_NE(err.find("`fusermount3 -u " + mount.mounted() + "` clears it"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    // What the message says works, and the mount can start again.
    ASSERT_EQ(run("fusermount3 -u " + quoted(mount.mounted())), 0);
    KlMount again(mount.source());
    EXPECT_EQ(run("timeout 20 " + std::string(KL386_BINARY) + " --control=" + quoted(again.controlPath()) + " " +
                  quoted(mount.source()) + " " + quoted(mount.mounted())),
              0);
    EXPECT_TRUE(testsupport::isMountedAt(mount.mounted(), "fuse.kl386"));
    EXPECT_EQ(run("fusermount3 -u " + quoted(mount.mounted())), 0);
}

TEST_F(MountOptionsTest, UnknownMountOptionIsRefusedByName) {
    KlMount mount;
    const std::string err = failedStart("-o ro,allow_others " + quoted(mount.source()) + " " + quoted(mount.mounted()));
    EXPECT_NE(err.find("unknown mount option allow_others"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("exit 2\n")) << err;
}

TEST_F(MountOptionsTest, ReadOnlyMountRefusesWritesAndShowsInTheMountTable) {
    KlMount mount;
    testsupport::writeFile(mount.source("kept.txt"), testsupport::bytesOf("kept"));
    ASSERT_TRUE(mount.start({"-o", "ro,noexec"})) << mount.log();
    const std::string options = output("awk '$2 == \"" + mount.mounted() + "\" {print $4}' /proc/self/mounts");
    EXPECT_TRUE(options.starts_with("ro,")) << options;
    EXPECT_NE(options.find("noexec"), std::string::npos) << options;
    EXPECT_EQ(testsupport::readFile(mount.mounted("kept.txt")), testsupport::bytesOf("kept"));
    errno = 0;
    EXPECT_EQ(::open(mount.mounted("new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
}

// Two vaults at once: each mount its own control channel, each klctl call
// names the one it talks to.
TEST_F(MountOptionsTest, TwoMountsAtOnceEachWithItsOwnChannel) {
    KlMount work;
    KlMount home;
    ASSERT_TRUE(work.start({"-o", "control=" + work.controlPath()})) << work.log();
    ASSERT_TRUE(home.start({"--control", home.controlPath()})) << home.log();
    const std::string klctl = KLCTL_BINARY;
    testsupport::TempDir settings;
    const std::string settingsFile = settings.file("vault.kl386");
    testsupport::writeFile(settingsFile, testsupport::bytesOf(std::string("key = \"") + mounttest::kKeyText +
                                                              "\"\nkey-name = " + mounttest::kKeyName +
                                                              "\nencrypt = C:\\SECRET\n"));
    ASSERT_EQ(::chmod(settingsFile.c_str(), 0600), 0);
    for (const KlMount* mount : {&work, &home})
        ASSERT_EQ(output(klctl + " --control " + quoted(mount->controlPath()) + " load " + quoted(settingsFile)),
                  "settings loaded; the service is on\n");
    EXPECT_EQ(output(klctl + " --control " + quoted(work.controlPath()) + " off"), "kl386: service off\n");
    const std::string workStatus = output(klctl + " --control=" + quoted(work.controlPath()) + " status");
    const std::string homeStatus = output(klctl + " --control " + quoted(home.controlPath()) + " status");
    EXPECT_TRUE(workStatus.starts_with("kl386: service present, off, area of 4096 bytes\n")) << workStatus;
    EXPECT_TRUE(homeStatus.starts_with("kl386: service present, on, area of 4096 bytes\n"))
        << "switching one mount leaves the other alone: " << homeStatus;
    EXPECT_NE(workStatus.find("\nmount: " + work.mounted() + " (drive C:)\n"), std::string::npos) << workStatus;
    EXPECT_NE(homeStatus.find("\nmount: " + home.mounted() + " (drive C:)\n"), std::string::npos)
        << "each channel names its own mount: " << homeStatus;
    testsupport::writeFile(work.mounted("w.txt"), testsupport::bytesOf("work"));
    testsupport::writeFile(home.mounted("h.txt"), testsupport::bytesOf("home"));
    EXPECT_EQ(testsupport::readFile(work.source("w.txt")), testsupport::bytesOf("work"));
    EXPECT_EQ(testsupport::readFile(home.source("h.txt")), testsupport::bytesOf("home"));
}

// With two vaults on channels of their own and none on the default one,
// klctl without --control names the channels there are, with their mounts.
TEST_F(MountOptionsTest, KlctlWithoutAChannelNamesTheMountsOfOtherChannels) {
    testsupport::TempDir runtime;
    KlMount work;
    KlMount home;
    ASSERT_TRUE(work.start({"--control=" + runtime.file("work.control")})) << work.log();
    ASSERT_TRUE(home.start({"--control=" + runtime.file("home.control")})) << home.log();
    // A channel whose kl386 was killed is left with its status file; it
    // answers nothing and is not named.
    KlMount killed;
    ASSERT_TRUE(killed.start({"--control=" + runtime.file("killed.control")})) << killed.log();
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    (void)killed.stop();  // clears the dead mount; kl386 itself ended by the signal
    ASSERT_EQ(::access(runtime.file("killed.control.status").c_str(), F_OK), 0);
    const std::string err = output("KL386_CONTROL=" + quoted(runtime.file("kl386.control")) + " " + KLCTL_BINARY +
                                   " status 2>&1 >/dev/null; echo \"exit $?\"");
    EXPECT_EQ(err, "klctl: mounts of yours answer on other channels:\n"
                   "  klctl --control " + runtime.file("home.control") + "   (the mount at " + home.mounted() + ")\n"
                   "  klctl --control " + runtime.file("work.control") + "   (the mount at " + work.mounted() + ")\n"
                   "exit 1\n");
}

// mount(8) starts kl386 from an fstab line of either form, through
// mount.fuse3, which hands the line's options on with -o. mount(8) gives
// helpers a fixed PATH, so the `kl386#` line names the built program by its
// path; for a `fuse.kl386` line mount.fuse3 is called as mount(8) calls it.
TEST_F(MountOptionsTest, FstabLinesOfBothFormsMountThroughMountFuse3) {
    if (::geteuid() != 0) GTEST_SKIP() << "mount(8) from an fstab needs root";
    if (run("command -v mount.fuse3 >/dev/null") != 0) GTEST_SKIP() << "mount.fuse3 is missing (Debian package fuse3)";
    KlMount first;
    KlMount second(first.source());
    testsupport::writeFile(first.source("kept.txt"), testsupport::bytesOf("kept"));
    // These mounts are not KlMount's own: unmounted here, also after a failure.
    struct Unmount {
        std::vector<std::string> points;
        ~Unmount() {
            for (const std::string& p : points)
                if (testsupport::isMountedAt(p)) (void)run("umount " + quoted(p) + " 2>/dev/null");
        }
    } unmount{{first.mounted(), second.mounted()}};
    testsupport::TempDir dir;
    const std::string fstab = dir.file("fstab");
    testsupport::writeFile(fstab, testsupport::bytesOf(std::string(KL386_BINARY) + "#" + first.source() + " " +
                                                       first.mounted() + " fuse noauto,ro,nodev,control=" +
                                                       first.controlPath() + " 0 0\n"));
    ASSERT_EQ(run("mount -T " + quoted(fstab) + " " + quoted(first.mounted())), 0);
    EXPECT_TRUE(testsupport::isMountedAt(first.mounted(), "fuse.kl386"));
    EXPECT_EQ(testsupport::readFile(first.mounted("kept.txt")), testsupport::bytesOf("kept"));
    const std::string options = output("awk '$2 == \"" + first.mounted() + "\" {print $4}' /proc/self/mounts");
    EXPECT_TRUE(options.starts_with("ro,")) << options;

    const std::string bin = std::filesystem::path(KL386_BINARY).parent_path().string();
    ASSERT_EQ(run("PATH=" + quoted(bin) + ":/usr/sbin:/usr/bin:/sbin:/bin mount.fuse3 " + quoted(second.source()) + " " +
                  quoted(second.mounted()) + " -t kl386 -o rw,noauto,_netdev,control=" + second.controlPath()),
              0);
    EXPECT_TRUE(testsupport::isMountedAt(second.mounted(), "fuse.kl386"));
    EXPECT_EQ(testsupport::readFile(second.mounted("kept.txt")), testsupport::bytesOf("kept"));
    EXPECT_EQ(run("umount " + quoted(first.mounted())), 0);
    EXPECT_EQ(run("umount " + quoted(second.mounted())), 0);
}

// A user made for one test and removed after it, with "users" (gid 100) as a
// supplementary group so that group rights through it are tried too.
class OtherUser {
public:
    OtherUser() : m_name("klopt" + std::to_string(::getpid() % 100000)) {
        (void)run("userdel " + m_name + " >/dev/null 2>&1");
        m_made = run("useradd -M -N -g nogroup -G users -s /bin/sh " + m_name + " >/dev/null 2>&1") == 0;
        if (const passwd* pw = m_made ? ::getpwnam(m_name.c_str()) : nullptr) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
    }
    ~OtherUser() {
        if (m_made) (void)run("userdel " + m_name + " >/dev/null 2>&1");
    }
    bool made() const { return m_made && m_uid != 0; }
    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // Runs a shell command line as this user; its standard output and error.
    std::string runs(const std::string& command) const {
        return output("runuser -u " + m_name + " -- sh -c " + quoted(command) + " 2>&1");
    }

private:
    std::string m_name;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// kl386 started in the foreground by `user`, with `options`, in a mount
// namespace of its own where /dev/fuse is a node of `deviceMode` bound over
// the machine's, so that nothing else on the machine sees the change; its
// standard output and error, then "exit N". SOURCE, the mount point and
// the channel's directory are `dir`'s src, mnt and run, owned by the user.
std::string startedAsUserWithDevice(const OtherUser& user, const testsupport::TempDir& dir, const char* deviceMode,
                                    const std::string& options) {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* name : {"src", "mnt", "run"}) {
        EXPECT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
        EXPECT_EQ(::chown(dir.file(name).c_str(), user.uid(), user.gid()), 0);
    }
    const std::string device = dir.file("fuse");
    const std::string start = "mount --make-rprivate / && mknod -m " + std::string(deviceMode) + " " +
                              quoted(device) + " c 10 229 && mount --bind " + quoted(device) +
                              " /dev/fuse && exec runuser -u " + user.name() + " -- timeout 20 " + KL386_BINARY +
                              " -f " + options + " --control " + quoted(dir.file("run/mnt.control")) + " " +
                              quoted(dir.file("src")) + " " + quoted(dir.file("mnt"));
    return output("unshare -m sh -c " + quoted(start) + " 2>&1; echo \"exit $?\"");
}

// A user to whom /dev/fuse is closed (as on machines that keep it mode 0600)
// is told so and what to ask for, not only that the mount failed.
TEST_F(MountOptionsTest, FuseDeviceClosedToTheUserIsExplained) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a mount namespace";
    if (run("command -v unshare >/dev/null && command -v runuser >/dev/null") != 0)
        GTEST_SKIP() << "unshare and runuser (util-linux) are missing";
    OtherUser user;
    if (!user.made()) GTEST_SKIP() << "useradd could not make a user";
    testsupport::TempDir dir;
    const std::string err = startedAsUserWithDevice(user, dir, "600", "");
    EXPECT_NE(err.find("kl386: cannot mount at " + dir.file("mnt") + ": /dev/fuse is closed to you"), std::string::npos)
        << err;
    EXPECT_NE(err.find("chmod 0666 /dev/fuse"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    EXPECT_FALSE(testsupport::isMountedAt(dir.file("mnt")));
}

// A user's allow_other where /etc/fuse.conf keeps it for root: fusermount3
// refuses, and kl386 says why and what to do instead of "cannot mount" only.
// /dev/fuse is open to every user, as Debian has it, whatever this machine
// does.
TEST_F(MountOptionsTest, UserAllowOtherWithoutFuseConfSaysWhatToAskFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
    if (run("grep -qx '[[:space:]]*user_allow_other[[:space:]]*' /etc/fuse.conf 2>/dev/null") == 0)
        GTEST_SKIP() << "/etc/fuse.conf lets users mount with allow_other here";
    if (run("command -v unshare >/dev/null && command -v runuser >/dev/null") != 0)
        GTEST_SKIP() << "unshare and runuser (util-linux) are missing";
    OtherUser user;
    if (!user.made()) GTEST_SKIP() << "useradd could not make a user";
    testsupport::TempDir dir;
    const std::string err = startedAsUserWithDevice(user, dir, "666", "-o allow_other");
    EXPECT_NE(err.find("kl386: cannot mount at " + dir.file("mnt") +
                       ": -o allow_other is for root alone here, since /etc/fuse.conf has no user_allow_other line"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    EXPECT_FALSE(testsupport::isMountedAt(dir.file("mnt")));
}

// Another user's link where the channel's lock file goes, in a shared
// directory such as /tmp: kl386 neither follows it nor says only
// "Permission denied", but names what is in the way.
TEST_F(MountOptionsTest, ChannelFileLeftInTheWayByAnotherUserIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
    OtherUser user;
    if (!user.made()) GTEST_SKIP() << "useradd could not make a user";
    KlMount mount;
    testsupport::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string victim = shared.file("victim.txt");
    testsupport::writeFile(victim, testsupport::bytesOf("untouched\n"));
    const std::string channel = shared.file("vault.control");
    EXPECT_EQ(user.runs("ln -s " + quoted(victim) + " " + quoted(channel + ".lock") + " && echo made"), "made\n");
    const std::string err = failedStart("--control=" + quoted(channel) + " " + quoted(mount.source()) + " " +
                                        quoted(mount.mounted()));
    EXPECT_NE(err.find("kl386: control channel " + channel + ": " + channel + ".lock is in the way (a symbolic link, "
                       "of user " + user.name() + "); choose another path with --control PATH"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("exit 1\n")) << err;
    EXPECT_EQ(testsupport::readFile(victim), testsupport::bytesOf("untouched\n"));
    EXPECT_FALSE(testsupport::isMountedAt(mount.mounted()));
}

// What another user does in a directory where root keeps a few files: create
// files and directories, change modes, give files away, read and write files
// of root's by their modes and groups, remove. Each step prints its exit
// code and the owners and modes it leaves, so that the run on the plain
// directory and the run through the mount can be compared line by line.
constexpr const char* kOtherUserScript = R"SH(
cd "$1" || exit 9
step() { name=$1; shift; "$@" >/dev/null 2>&1; echo "$name $?"; }
step create touch new.txt
step write sh -c 'echo hello > new.txt'
step mkdir mkdir newdir
step chmod chmod 640 new.txt
step chown-to-root chown root new.txt
step chgrp-to-users chgrp users new.txt
step chmod-root-file chmod 666 root-open.txt
step chown-root-file chown nobody root-open.txt
step read-root-open cat root-open.txt
step read-root-private cat root-private.txt
step write-root-open sh -c 'echo x >> root-open.txt'
step write-by-group sh -c 'echo x >> users-group.txt'
step write-only-for-others sh -c 'echo x >> root-write-only.txt'
step read-write-only-for-others cat root-write-only.txt
step read-by-group cat users-group.txt
step remove-root-file rm -f root-open.txt
step truncate-root-private truncate -s 0 root-private.txt
step write-setid sh -c 'echo x >> root-setid.txt'
step write-setgid-in-group sh -c 'echo x >> root-setgid.txt'
step truncate-setid truncate -s 2 root-setid-cut.txt
step symlink ln -s new.txt link
step remove-own rm newdir -r
stat -c '%n %U %G %a %s' new.txt link root-open.txt root-private.txt users-group.txt root-write-only.txt root-setid.txt root-setgid.txt root-setid-cut.txt 2>&1
)SH";

void prepareRootFiles(const std::string& dir) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    testsupport::writeFile(dir + "/root-open.txt", testsupport::bytesOf("open\n"));
    ASSERT_EQ(::chmod((dir + "/root-open.txt").c_str(), 0644), 0);
    testsupport::writeFile(dir + "/root-private.txt", testsupport::bytesOf("private\n"));
    ASSERT_EQ(::chmod((dir + "/root-private.txt").c_str(), 0600), 0);
    testsupport::writeFile(dir + "/users-group.txt", testsupport::bytesOf("group\n"));
    ASSERT_EQ(::chown((dir + "/users-group.txt").c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod((dir + "/users-group.txt").c_str(), 0660), 0);
    // Others may write it, not read it.
    testsupport::writeFile(dir + "/root-write-only.txt", testsupport::bytesOf("write-only\n"));
    ASSERT_EQ(::chmod((dir + "/root-write-only.txt").c_str(), 0602), 0);
    // Set-ID files anyone may write: a write or a truncation by another user
    // clears the set-user-ID bit, and the set-group-ID bit where the group
    // may execute or the writer is not in the group; in the group, of a file
    // the group may not execute, the set-group-ID bit stays.
    testsupport::writeFile(dir + "/root-setid.txt", testsupport::bytesOf("setid\n"));
    ASSERT_EQ(::chmod((dir + "/root-setid.txt").c_str(), 06777), 0);
    testsupport::writeFile(dir + "/root-setid-cut.txt", testsupport::bytesOf("setid, cut\n"));
    ASSERT_EQ(::chmod((dir + "/root-setid-cut.txt").c_str(), 06777), 0);
    testsupport::writeFile(dir + "/root-setgid.txt", testsupport::bytesOf("setgid\n"));
    ASSERT_EQ(::chown((dir + "/root-setgid.txt").c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod((dir + "/root-setgid.txt").c_str(), 02666), 0);
}

TEST_F(MountOptionsTest, OtherUserUnderAllowOtherBehavesAsOnThePlainDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    if (run("command -v runuser >/dev/null && command -v useradd >/dev/null") != 0)
        GTEST_SKIP() << "runuser or useradd is missing";
    OtherUser user;
    ASSERT_TRUE(user.made()) << "useradd " << user.name() << " failed";

    testsupport::TempDir plainRoot;
    ASSERT_EQ(::chmod(plainRoot.path().c_str(), 0755), 0);
    const std::string plain = plainRoot.file("work");
    ASSERT_EQ(::mkdir(plain.c_str(), 0777), 0);
    prepareRootFiles(plain);

    KlMount mount;
    ASSERT_EQ(::chmod(mount.source("..").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mount.source("work").c_str(), 0777), 0);
    prepareRootFiles(mount.source("work"));
    // The same where the rules encrypt new files: root's files there are
    // made through the mount, so they are stored encrypted.
    ASSERT_EQ(::mkdir(mount.source("SECRET").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mount.source("SECRET/work").c_str(), 0777), 0);
    ASSERT_TRUE(mount.start({"-o", "allow_other"})) << mount.log();
    ASSERT_TRUE(mount.loadStandard());
    prepareRootFiles(mount.mounted("SECRET/work"));
    ASSERT_EQ(testsupport::readFile(mount.source("SECRET/work/root-open.txt")).size(), 45U) << "stored encrypted";
    const std::string options = output("awk '$2 == \"" + mount.mounted() + "\" {print $4}' /proc/self/mounts");
    EXPECT_NE(options.find("default_permissions"), std::string::npos) << options;
    EXPECT_NE(options.find("allow_other"), std::string::npos) << options;

    const std::string script = plainRoot.file("steps.sh");
    testsupport::writeFile(script, testsupport::bytesOf(kOtherUserScript));
    ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
    const std::string onPlain = user.runs("sh " + script + " " + plain);
    const std::string onMount = user.runs("sh " + script + " " + mount.mounted("work"));
    EXPECT_EQ(onMount, onPlain);
    const std::string onServed = user.runs("sh " + script + " " + mount.mounted("SECRET/work"));
    EXPECT_EQ(onServed, onPlain) << "where the rules encrypt";
    EXPECT_EQ(testsupport::readFile(mount.mounted("SECRET/work/users-group.txt")), testsupport::bytesOf("group\nx\n"));
    EXPECT_EQ(testsupport::readFile(mount.source("SECRET/work/users-group.txt")).size(), 48U) << "stored encrypted";
    // The plain run itself is what a system of modes says (the comparison
    // above would pass if both were wrong alike).
    EXPECT_NE(onPlain.find("create 0\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("chown-to-root 1\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("read-root-private 1\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("write-by-group 0\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("write-only-for-others 0\nread-write-only-for-others 1\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("new.txt " + user.name() + " users 640 6\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("root-write-only.txt root root 602 13\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("root-setid.txt root root 777 8\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("root-setgid.txt root users 2666 9\n"), std::string::npos) << onPlain;
    EXPECT_NE(onPlain.find("root-setid-cut.txt root root 777 2\n"), std::string::npos) << onPlain;
    // Below the mount, too, the user's files are the user's.
    struct stat st {};
    ASSERT_EQ(::lstat(mount.source("work/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());

    // The control channel answers only the user who mounted.
    ASSERT_EQ(::chmod(mount.controlPath().c_str(), 0600), 0);
    const std::string klctl = user.runs(std::string(KLCTL_BINARY) + " --control " + quoted(mount.controlPath()) +
                                        " off; echo \"exit $?\"");
    EXPECT_TRUE(klctl.ends_with("exit 1\n")) << klctl;
    EXPECT_EQ(IS_TSR_ACTIVE(), 0xFF) << "the other user could not switch the service off";
}

TEST_F(MountOptionsTest, WithoutAllowOtherTheMountStaysPrivate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    OtherUser user;
    ASSERT_TRUE(user.made()) << "useradd " << user.name() << " failed";
    KlMount mount;
    ASSERT_EQ(::chmod(mount.source("..").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mount.source().c_str(), 0777), 0);
    ASSERT_TRUE(mount.start()) << mount.log();
    const std::string seen = user.runs("ls " + quoted(mount.mounted()) + "; echo \"exit $?\"");
    EXPECT_NE(seen.find("Permission denied"), std::string::npos) << seen;
    EXPECT_EQ(user.runs("touch " + quoted(mount.mounted("x")) + " 2>/dev/null; echo $?"), "1\n");

    // klctl of the other user says whose channel it is, not that nothing
    // runs: behind a private directory of root's, and in the open.
    const std::string channelDirectory = std::filesystem::path(mount.controlPath()).parent_path().string();
    ASSERT_EQ(::chmod(channelDirectory.c_str(), 0700), 0);
    const std::string behind = user.runs(std::string(KLCTL_BINARY) + " --control " + quoted(mount.controlPath()) +
                                         " status; echo \"exit $?\"");
    EXPECT_NE(behind.find(mount.controlPath() + ": Permission denied: it lies in a directory of another user's"),
              std::string::npos)
        << behind;
    EXPECT_TRUE(behind.ends_with("exit 1\n")) << behind;
    ASSERT_EQ(::chmod(channelDirectory.c_str(), 0755), 0);
    const std::string open = user.runs(std::string(KLCTL_BINARY) + " --control " + quoted(mount.controlPath()) +
                                       " on; echo \"exit $?\"");
    EXPECT_NE(open.find(mount.controlPath() + " belongs to another user (root), and a kl386 mount answers only"),
              std::string::npos)
        << open;
    EXPECT_TRUE(open.ends_with("exit 1\n")) << open;
}

}  // namespace
