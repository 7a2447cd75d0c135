// The drive list of the browser, read from the mount table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/core/MountTable.h"

namespace {

using core::browsableFileSystems;
using core::MountedFileSystem;
using core::mountPointOf;

std::vector<std::string> mountPoints(const std::vector<MountedFileSystem>& mounts) {
    std::vector<std::string> points;
    for (const MountedFileSystem& fs : mounts) points.push_back(fs.mountPoint);
    return points;
}

// The doubled backslash puts \040 into the table, the octal escape mount tables use for a blank in
// a path. The last line lacks the fields of an entry and must be skipped.
constexpr const char* kTable =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw,nosuid 0 0\n"
    "sysfs /sys sysfs rw 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
    "devpts /dev/pts devpts rw 0 0\n"
    "tmpfs /dev/shm tmpfs rw 0 0\n"
    "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n"
    "kl386 /home/ann/secret fuse.kl386 rw 0 0\n"
    "binfmt_misc /proc/sys/fs/binfmt_misc binfmt_misc rw 0 0\n"
    "garbage\n";

// The result is ordered by path, not by table line: /home comes before /media here. The type alone
// does not decide, as the tmpfs on /tmp stays and the one on /dev/shm goes.
TEST(MountTable, KeepsFileSystemsWithUserFilesAndDropsPseudoOnes) {
    EXPECT_EQ(mountPoints(browsableFileSystems(kTable)),
              (std::vector<std::string>{"/", "/home/ann/secret", "/media/My Disk", "/tmp"}));
}

TEST(MountTable, RootIsThereEvenWithoutATable) {
    EXPECT_EQ(mountPoints(browsableFileSystems("")), std::vector<std::string>{"/"});
}

// The later mount covers the earlier one, so /mnt must vanish, not show the hidden ext4.
TEST(MountTable, ALaterPseudoMountHidesTheEarlierOne) {
    EXPECT_EQ(mountPoints(browsableFileSystems("/dev/sdb1 /mnt ext4 rw 0 0\nproc /mnt proc rw 0 0\n")),
              std::vector<std::string>{"/"});
}

// Whole path components count: "/home/ann/secret" begins the text "/home/ann/secretary" but does
// not hold it.
TEST(MountTable, MountPointOfAPathIsTheLongestThatHoldsIt) {
    const auto mounts = browsableFileSystems(kTable);
    EXPECT_EQ(mountPointOf(mounts, "/home/ann/secret/letters"), "/home/ann/secret");
    EXPECT_EQ(mountPointOf(mounts, "/home/ann/secretary"), "/");
    EXPECT_EQ(mountPointOf(mounts, "/tmp"), "/tmp");
}

}  // namespace
