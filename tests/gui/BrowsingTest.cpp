// The browser's decisions without widgets: the drive list from the mount
// table, the filter masks, the programs filter and the status line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "program/core/ui/FileBrowsing.h"
#include "program/core/ui/MountTable.h"

namespace {

using core::ui::browsableFileSystems;
using core::ui::FileFacts;
using core::ui::mountPointOf;
using core::ui::MountedFileSystem;

std::vector<std::string> mountPoints(const std::vector<MountedFileSystem>& mounts) {
    std::vector<std::string> points;
    for (const MountedFileSystem& fs : mounts) points.push_back(fs.mountPoint);
    return points;
}

// The type alone does not decide: tmpfs stays at /tmp but goes at /dev/shm. \040 is the mount
// table's octal escape for a space, so that path must come out as /media/My Disk. The last line
// has too few fields to be a mount.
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

TEST(MountTable, KeepsFileSystemsWithUserFilesAndDropsPseudoOnes) {
    // The expected list is in path order: the table itself names /media and /tmp before
    // /home/ann/secret.
    EXPECT_EQ(mountPoints(browsableFileSystems(kTable)),
              (std::vector<std::string>{"/", "/home/ann/secret", "/media/My Disk", "/tmp"}));
}

TEST(MountTable, RootIsThereEvenWithoutATable) {
    EXPECT_EQ(mountPoints(browsableFileSystems("")), std::vector<std::string>{"/"});
}

TEST(MountTable, ALaterPseudoMountHidesTheEarlierOne) {
    // Both lines mount on /mnt, so the proc line covers the ext4 one. The root appears although no
    // line names it.
    EXPECT_EQ(mountPoints(browsableFileSystems("/dev/sdb1 /mnt ext4 rw 0 0\nproc /mnt proc rw 0 0\n")),
              std::vector<std::string>{"/"});
}

TEST(MountTable, MountPointOfAPathIsTheLongestThatHoldsIt) {
    const auto mounts = browsableFileSystems(kTable);
    EXPECT_EQ(mountPointOf(mounts, "/home/ann/secret/letters"), "/home/ann/secret");
    // The path starts with the characters of /home/ann/secret but goes on with 'a' instead of a
    // slash, so a plain prefix test would choose wrongly.
    EXPECT_EQ(mountPointOf(mounts, "/home/ann/secretary"), "/");
    EXPECT_EQ(mountPointOf(mounts, "/tmp"), "/tmp");
}

struct MaskCase {
    const char* name;
    const char* mask;
    bool matches;
};

class FilterMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FilterMask, DecidesWhetherAFileIsListed) {
    EXPECT_EQ(core::ui::matchesMask(GetParam().name, GetParam().mask), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Masks, FilterMask,
                         ::testing::Values(MaskCase{"README", "*.???", true}, MaskCase{"page.html", "*.???", true},
                                           MaskCase{"TOOL.EXE", "*.*", true}, MaskCase{"LETTER.DOC", "*.doc", true},
                                           MaskCase{"letter.docx", "*.doc", false},
                                           MaskCase{"notes.TXT", "*.txt", true},
                                           MaskCase{"notes.txt.gz", "*.txt", false}));

struct ProgramCase {
    const char* name;
    bool program;
};

class ProgramsFilter : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramsFilter, RemovesProgramsAndLibraries) {
    EXPECT_EQ(core::ui::isProgramFile(GetParam().name), GetParam().program);
}

// The first three letters of the extension decide, in either case: exe1 counts as exe, ex is too
// short, and a dot in a directory name does not count.
INSTANTIATE_TEST_SUITE_P(
    Names, ProgramsFilter,
    ::testing::Values(ProgramCase{"TOOL.EXE", true}, ProgramCase{"driver.ovl", true}, ProgramCase{"RUN.Bat", true},
                      ProgramCase{"x.com", true}, ProgramCase{"lib.DLL", true}, ProgramCase{"old.ovr", true},
                      ProgramCase{"setup.exe1", true}, ProgramCase{"exe", false}, ProgramCase{"exe.txt", false},
                      ProgramCase{"/dir.exe/readme", false}, ProgramCase{"report.ex", false}));

struct SizeCase {
    std::uint64_t size;
    const char* shown;
};

class SizeLabel : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeLabel, ShowsWholeKilobytesAndTheHundredsOfTheRest) {
    FileFacts facts;
    facts.size = GetParam().size;
    EXPECT_EQ(core::ui::sizeLabelText(facts), std::string(GetParam().shown) + "      ");
}

// The figure after the dot counts started hundreds of left-over bytes and is no decimal fraction:
// 1500 leaves 476, shown as 5; 2047 leaves 1023, shown as 11. The last size needs more than 32
// bits and has 5 * 1024 * 1024 = 5242880 whole kilobytes.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeLabel,
                         ::testing::Values(SizeCase{1500, "1.5 Kb"}, SizeCase{2047, "1.11 Kb"},
                                           SizeCase{1024, "1.0 Kb"}, SizeCase{0, "0.0 Kb"},
                                           SizeCase{1025, "1.1 Kb"},
                                           SizeCase{5ULL * 1024 * 1024 * 1024 + 1, "5242880.1 Kb"}));

TEST(SizeLabel, ShowsTheAttributesInTheirPlacesAndTheDate) {
    FileFacts facts;
    // Exactly 100 left-over bytes make one hundred, not two.
    facts.size = 100;
    facts.hidden = true;
    facts.system = true;
    // Noon, so that every time zone still sees the 24th.
    facts.modified = 1703419200;  // 2023-12-24 12:00 UTC
    EXPECT_EQ(core::ui::sizeLabelText(facts), "0.1 Kb   H S  24 Dec 2023");
}

}  // namespace
