/*
 * Checks how a list of command line arguments becomes a MountCommand, without mounting anything.
 * Two tables of cases feed two parameterized tests of the same shape: parse into a fresh command,
 * compare the verdict, then either require a message and stop, or compare the parsed fields. The
 * first table covers switches, numeric ranges and operands; the second covers `-o` lists and the
 * path options, including what is left for libfuse. Single tests at the end of each half cover the
 * quiet list, the wording of a refusal and `--version`.
 */
#include "driver/app/MountCommand.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

using kl386::MountCommand;
using kl386::parseMountCommand;

// One command line and what it must give. In rows with `valid` false the fields after it are never
// compared, so their zeros are only fillers.
struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    bool valid;
    // Drives count from A as 1, so `--drive=d` gives 4 and `--drive=Z` gives 26. Rows without the
    // option expect 3, which is C.
    std::uint8_t drive;
    bool foreground;
    unsigned threads;
    // The value expected when no `--spin` is given, so only rows about spinning need to spell it
    // out. If the parser's default changes, this must change with it.
    unsigned spin = 50;
};

class MountCommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(MountCommandLine, IsParsedIntoTheMount) {
    const CommandCase& c = GetParam();
    MountCommand command;
    std::string message;
    // Fatal on a mismatch, since the fields of a command that was wrongly refused or wrongly
    // accepted say nothing useful.
    ASSERT_EQ(parseMountCommand(c.arguments, command, message), c.valid) << message;
    if (!c.valid) {
        EXPECT_FALSE(message.empty());
        return;
    }
    // The expected paths are taken from the end of the arguments, so a valid row in this table
    // must put its two operands last. For `--`, `-src`, `mnt` that gives `-src` and `mnt`. The row
    // with a single argument would make `size() - 2` wrap around, but it is refused and has
    // returned above.
    EXPECT_EQ(command.source, c.arguments[c.arguments.size() - 2]);
    EXPECT_EQ(command.mountPoint, c.arguments.back());
    EXPECT_EQ(command.drive, c.drive);
    EXPECT_EQ(command.foreground, c.foreground);
    EXPECT_EQ(command.threads, c.threads);
    EXPECT_EQ(command.spinMicroseconds, c.spin);
}

// The rows sit on both sides of each limit: a spin of 10000 is accepted and 10001 refused, and 0
// is valid for spin but not for threads. The empty and the negative number must be refused, not
// read as 0 or wrapped into a large unsigned value.
INSTANTIATE_TEST_SUITE_P(
    Arguments, MountCommandLine,
    testing::Values(CommandCase{"Plain", {"src", "mnt"}, true, 3, false, 16},
                    CommandCase{"Foreground", {"-f", "src", "mnt"}, true, 3, true, 16},
                    CommandCase{"DebugImpliesForeground", {"--debug", "src", "mnt"}, true, 3, true, 16},
                    CommandCase{"DriveLetterLowerCase", {"--drive=d", "src", "mnt"}, true, 4, false, 16},
                    CommandCase{"DriveZ", {"--drive=Z", "src", "mnt"}, true, 26, false, 16},
                    CommandCase{"Threads", {"--threads=4", "src", "mnt"}, true, 3, false, 4},
                    CommandCase{"SingleThreadedAsLibfuseSaysIt", {"-s", "src", "mnt"}, true, 3, false, 1},
                    CommandCase{"SpinOff", {"--spin=0", "src", "mnt"}, true, 3, false, 16, 0},
                    CommandCase{"SpinLongest", {"--spin=10000", "src", "mnt"}, true, 3, false, 16, 10000},
                    CommandCase{"DashedPathAfterEndOfOptions", {"--", "-src", "mnt"}, true, 3, false, 16},
                    CommandCase{"DriveNotALetter", {"--drive=1", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"DriveTwoLetters", {"--drive=CD", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"NoThreads", {"--threads=0", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"ThreadsNotANumber", {"--threads=many", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"SpinTooLong", {"--spin=10001", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"SpinEmpty", {"--spin=", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"SpinNegative", {"--spin=-5", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"UnknownOption", {"-x", "src", "mnt"}, false, 0, false, 0},
                    CommandCase{"MountPointMissing", {"src"}, false, 0, false, 0},
                    CommandCase{"ThreeOperands", {"a", "b", "c"}, false, 0, false, 0}),
    testsupport::caseName);

// The empty entry between the two commas is dropped. `nautilus` is only put in upper case, while
// the longer name is also cut to twelve characters, which leaves `ORG.GNOME.NA`.
TEST(MountCommandQuiet, NamesAreUpperCasedAndCutLikeProgramNames) {
    MountCommand command;
    std::string message;
    ASSERT_TRUE(parseMountCommand({"--quiet=nautilus,,org.gnome.NautilusPreviewer", "s", "m"}, command, message));
    ASSERT_TRUE(command.quietPrograms.has_value());
    EXPECT_EQ(*command.quietPrograms, (std::vector<std::string>{"NAUTILUS", "ORG.GNOME.NA"}));
    // A new object is needed here: the first one already holds a list, and this parse has to show
    // that the optional stays empty when the option is absent.
    MountCommand defaults;
    ASSERT_TRUE(parseMountCommand({"s", "m"}, defaults, message));
    EXPECT_FALSE(defaults.quietPrograms.has_value()) << "without the option the driver's default list stands";
}

}  // namespace

namespace {

// -o options as mount.fuse3 and users give them.
struct OptionsCase {
    const char* name;
    std::vector<std::string> arguments;
    bool valid;
    std::string fuseOptions;  // what libfuse gets
    // The fields from here on have defaults, but rows are filled by position: one that expects
    // another drive, such as `drive=d`, must also write out the two flags and the control path
    // before it.
    bool allowOther = false;
    bool nonEmpty = false;
    std::string controlPath = {};
    std::uint8_t drive = 3;
    std::string settingsPath = {};
};

class MountOptions : public testing::TestWithParam<OptionsCase> {};

// Unlike the test above, this one compares the operands with fixed names, because rows may put
// them before the options. Every valid row must therefore use `src` and `mnt`.
TEST_P(MountOptions, AreTakenAsFuseFileSystemsTakeThem) {
    const OptionsCase& c = GetParam();
    MountCommand command;
    std::string message;
    ASSERT_EQ(parseMountCommand(c.arguments, command, message), c.valid) << message;
    if (!c.valid) {
        EXPECT_FALSE(message.empty());
        return;
    }
    EXPECT_EQ(command.source, "src");
    EXPECT_EQ(command.mountPoint, "mnt");
    // The joined text keeps the order in which options were given, across several `-o` lists too.
    // Options that kl386 handles itself, such as `nonempty` or `control=`, must not appear in it,
    // whereas `allow_other` shows up both here and as a flag.
    EXPECT_EQ(kl386::joinedFuseOptions(command), c.fuseOptions);
    EXPECT_EQ(command.allowOther, c.allowOther);
    EXPECT_EQ(command.nonEmpty, c.nonEmpty);
    EXPECT_EQ(command.controlPath, c.controlPath);
    EXPECT_EQ(command.drive, c.drive);
    EXPECT_EQ(command.settingsPath, c.settingsPath);
}

// `allow_other` adds `default_permissions` behind it unless the list already has it. Options meant
// for mount itself, such as `noauto` or `_netdev`, are accepted and dropped, so that long list
// shrinks to `rw`; a misspelling such as `allow_others` is refused instead. The last rows end in
// an option whose value is missing.
INSTANTIATE_TEST_SUITE_P(
    Options, MountOptions,
    testing::Values(
        OptionsCase{"AllowOtherBringsDefaultPermissions", {"-o", "allow_other", "src", "mnt"}, true,
                    "allow_other,default_permissions", true},
        OptionsCase{"DefaultPermissionsGivenTooIsNamedOnce",
                    {"-o", "default_permissions,allow_other", "src", "mnt"}, true,
                    "default_permissions,allow_other", true},
        OptionsCase{"AttachedListAfterTheOperands", {"src", "mnt", "-oro,noexec,nosuid"}, true, "ro,noexec,nosuid"},
        OptionsCase{"SeveralLists", {"-o", "ro", "-o", "nodev", "src", "mnt"}, true, "ro,nodev"},
        OptionsCase{"NonEmptyStaysWithKl386", {"-o", "nonempty", "src", "mnt"}, true, "", false, true},
        OptionsCase{"WhatMountHandsOnIsLeftAside",
                    {"src", "mnt", "-o", "rw,noauto,user,_netdev,nofail,x-systemd.automount,relatime"}, true, "rw"},
        OptionsCase{"OwnNameInTheMountTableStands", {"-o", "fsname=vault,subtype=kl386", "src", "mnt"}, true, ""},
        OptionsCase{"ControlChannel", {"-o", "control=/run/user/1/work.control", "src", "mnt"}, true, "", false,
                    false, "/run/user/1/work.control"},
        OptionsCase{"ControlChannelLongOption", {"--control", "/tmp/a.control", "src", "mnt"}, true, "", false, false,
                    "/tmp/a.control"},
        OptionsCase{"ControlChannelLongOptionAttached", {"--control=/tmp/b.control", "src", "mnt"}, true, "", false,
                    false, "/tmp/b.control"},
        OptionsCase{"SettingsAsMountOption", {"src", "mnt", "-o", "rw,settings=/home/ann/.config/kl386/v.conf"}, true,
                    "rw", false, false, "", 3, "/home/ann/.config/kl386/v.conf"},
        OptionsCase{"SettingsLongOption", {"--settings", "a.conf", "src", "mnt"}, true, "", false, false, "", 3,
                    "a.conf"},
        OptionsCase{"SettingsLongOptionAttached", {"--settings=b.conf", "src", "mnt"}, true, "", false, false, "", 3,
                    "b.conf"},
        OptionsCase{"EmptySettingsAreRefused", {"-o", "settings=", "src", "mnt"}, false, ""},
        OptionsCase{"SettingsPathMissing", {"src", "mnt", "--settings"}, false, ""},
        OptionsCase{"DriveAsMountOption", {"-o", "drive=d", "src", "mnt"}, true, "", false, false, "", 4},
        OptionsCase{"MaxReadHasAValue", {"-o", "max_read=65536", "src", "mnt"}, true, "max_read=65536"},
        OptionsCase{"UnknownOptionIsRefused", {"-o", "allow_others", "src", "mnt"}, false, ""},
        OptionsCase{"CacheOptionsAreRefused", {"-o", "kernel_cache", "src", "mnt"}, false, ""},
        OptionsCase{"OwnerOptionsAreRefused", {"-o", "uid=1000", "src", "mnt"}, false, ""},
        OptionsCase{"EmptyControlIsRefused", {"-o", "control=", "src", "mnt"}, false, ""},
        OptionsCase{"BadDriveIsRefused", {"-o", "drive=12", "src", "mnt"}, false, ""},
        OptionsCase{"ListMissing", {"src", "mnt", "-o"}, false, ""},
        OptionsCase{"ControlPathMissing", {"src", "mnt", "--control"}, false, ""}),
    testsupport::caseName);

// The unknown option stands behind a valid one in the same list, and the message has to contain
// its name.
TEST(MountOptionsRefusal, NamesTheOptionItRefuses) {
    MountCommand command;
    std::string message;
    ASSERT_FALSE(parseMountCommand({"-o", "ro,frobnicate", "src", "mnt"}, command, message));
    EXPECT_NE(message.find("frobnicate"), std::string::npos) << message;
}

// This parse succeeds with no operands at all, although a lone `src` is refused. Code that uses
// the result must look at `version` before it relies on the source or the mount point.
TEST(MountOptionsVersion, VersionIsAnsweredWithoutOperands) {
    MountCommand command;
    std::string message;
    ASSERT_TRUE(parseMountCommand({"--version"}, command, message)) << message;
    EXPECT_TRUE(command.version);
}

}  // namespace
