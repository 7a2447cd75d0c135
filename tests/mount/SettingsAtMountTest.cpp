// The settings of a mount as the user meets them: given at mount time
// (--settings, -o settings=), refused with a message when they cannot be
// used, rules written as paths of this system, what klctl status and klctl
// check say, and an open refused for its key reaching the terminal that
// mounted and klctl status.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/MountTable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mounttest::KlMount;

// Makes `text` one word for the shell, so paths with spaces such as "SECRET/other key 0.txt" stay
// whole and nothing in them is expanded. The text must hold no single quote itself, since that
// would end the quoting early.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// True if the file begins with the eight-byte mark of an encrypted file. A file that is missing or
// shorter than eight bytes gives false, because gcount() then stays below 8.
bool startsWithMark(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char mark[8] = {};
    in.read(mark, sizeof mark);
    // `mark` has no terminating zero, so the length is given when the string is made.
    return in.gcount() == 8 && std::string(mark, 8) == "RwTk3.00";
}

// The whole file as text. A file that cannot be opened reads as empty, so a search for an expected
// message then fails in the test instead of throwing.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Base of the tests here: it writes settings files, runs klctl and kl386 through the shell and
// hands back exit status and text. It mounts nothing itself, because some tests need a start that
// fails, one with options, or one in the background.
class SettingsAtMount : public testing::Test {
protected:
    // GTEST_SKIP returns from this function alone, so a derived SetUp that calls it must ask
    // IsSkipped() before it goes on.
    void SetUp() override {
        if (const std::string reason = mounttest::mountUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    }

    // A settings file of the user's, private unless `mode` says otherwise.
    std::string settingsFile(const std::string& text, mode_t mode = 0600) {
        // The counter gives each call a file of its own (settings1.conf, settings2.conf), so a
        // second settings file in a test does not overwrite the first.
        const std::string path = m_files.file("settings" + std::to_string(++m_count) + ".conf");
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned. The chmod after it sets the exact mode, which the umask
        // would otherwise narrow.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string standardHead() const {
        return std::string("key = \"") + mounttest::kKeyText + "\"\nkey-name = " + mounttest::kKeyName + "\n";
    }

    // klctl with its output and error output, and its exit status.
    std::string klctl(const std::string& arguments, int& status) {
        // Each call overwrites the same output file, so the text is read back before returning.
        // `arguments` goes to the shell as it is, and callers quote the paths in it.
        const std::string out = m_files.file("klctl.out");
        status = mounttest::run(std::string(KLCTL_BINARY) + " " + arguments + " >" + quoted(out) + " 2>&1");
        return readText(out);
    }

    // kl386 in the foreground, expected to end at once: its exit status and
    // error output.
    int kl386Failing(const std::string& arguments, std::string& errors) {
        const std::string out = m_files.file("kl386.err");
        // If kl386 mounts after all, it would stay in the foreground for good. timeout ends it
        // after 20 seconds with status 124, so the test sees a wrong status instead of hanging.
        const int status = mounttest::run("timeout 20 " + std::string(KL386_BINARY) + " -f " + arguments + " " +
                                          quoted(m_mount.source()) + " " + quoted(m_mount.mounted()) + " 2>" +
                                          quoted(out));
        errors = readText(out);
        return status;
    }

    // Declared before m_mount and so destroyed after it: the settings files outlast the mount that
    // was given them.
    testsupport::TempDir m_files;
    KlMount m_mount;
    int m_count = 0;
};

// ------------------------------------------------------ at mount time

struct OptionCase {
    const char* name;
    // A function and not a finished list, because the path of the settings file is known only once
    // the test has its temporary folder. Lambdas that capture nothing convert to this pointer.
    std::vector<std::string> (*options)(const std::string& settingsPath);
};

// Takes its parameter through WithParamInterface, so that SettingsAtMount itself stays usable with
// plain TEST_F.
class SettingsOption : public SettingsAtMount, public testing::WithParamInterface<OptionCase> {};

// The settings come with the start alone and no klctl load follows, so the very first file written
// must already fall under the rule. SOURCE is looked at for the mark, and the mount for the plain
// text.
TEST_P(SettingsOption, FileWrittenAtOnceIsStoredEncrypted) {
    // The rule is written as a path below the mount point.
    const std::string settings = settingsFile(standardHead() + "encrypt = " + m_mount.mounted("SECRET") + "\n");
    ASSERT_TRUE(m_mount.start(GetParam().options(settings))) << m_mount.log();
    // The folder is made through the mount only now, so the rule was accepted while the folder it
    // names did not yet exist.
    ASSERT_EQ(mounttest::run("mkdir " + quoted(m_mount.mounted("SECRET")) + " && echo first words > " +
                             quoted(m_mount.mounted("SECRET/at-once.txt"))),
              0);
    EXPECT_TRUE(startsWithMark(m_mount.source("SECRET/at-once.txt"))) << "stored plain: " << m_mount.log();
    EXPECT_EQ(readText(m_mount.mounted("SECRET/at-once.txt")), "first words\n");
    EXPECT_EQ(m_mount.log().find("nothing will be encrypted"), std::string::npos) << m_mount.log();

    int status = 0;
    const std::string said = klctl("status", status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("key name: " + std::string(mounttest::kKeyName)), std::string::npos) << said;
    EXPECT_NE(said.find("encrypt = C:\\SECRET"), std::string::npos) << said;
    EXPECT_EQ(said.find("OPEN SESAME"), std::string::npos) << "the key itself is never shown: " << said;
}

// The same option as two arguments, as one argument with "=", and inside a -o list behind another
// option. The list entry has to be picked out from beside noatime.
INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsOption,
    testing::Values(
        OptionCase{"LongOption", [](const std::string& p) { return std::vector<std::string>{"--settings", p}; }},
        OptionCase{"LongOptionAttached", [](const std::string& p) { return std::vector<std::string>{"--settings=" + p}; }},
        OptionCase{"MountOption",
                   [](const std::string& p) { return std::vector<std::string>{"-o", "noatime,settings=" + p}; }}),
    testsupport::caseName);

struct BadSettingsCase {
    const char* name;
    std::string (*text)(const std::string& mountPoint);
    mode_t mode;
    const char* expected;  // part of the message
};

class BadSettings : public SettingsAtMount, public testing::WithParamInterface<BadSettingsCase> {};

// Each case must fail in three ways at once: exit status 1, a message that names the cause, and no
// kl386 entry in the mount table.
TEST_P(BadSettings, StopTheMountWithTheMessage) {
    const BadSettingsCase& c = GetParam();
    const std::string path = settingsFile(c.text(m_mount.mounted()), c.mode);
    std::string errors;
    EXPECT_EQ(kl386Failing("--settings " + quoted(path), errors), 1) << errors;
    EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
    EXPECT_NE(errors.find("nothing is mounted at " + m_mount.mounted()), std::string::npos) << errors;
    EXPECT_FALSE(testsupport::isMountedAt(m_mount.mounted(), "fuse.kl386"));
    EXPECT_EQ(errors.find("OPEN SESAME"), std::string::npos) << "no key text in a message: " << errors;
}

// The texts differ from usable settings in one point each, so that the expected message can only
// come from that point. In the first case the text is complete and the mode 0644 alone is refused.
// In KeyTheKeyBookCouldNotHold the key is on the second line, hence ":2:", and "hi" has two
// characters where at least four are asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    testing::Values(
        BadSettingsCase{"ReadableByOthers",
                        [](const std::string&) { return std::string("key = open sesame\nkey-name = PROJ\n"); }, 0644,
                        "must be yours and private (mode 0644)"},
        BadSettingsCase{"ParseErrorWithLineNumber",
                        [](const std::string&) {
                            // "encrypted" is close to the real setting "encrypt" but must be
                            // refused, not ignored: an ignored line would leave the folder plain
                            // without a word. It is the third line, hence ":3:".
                            return std::string("key = open sesame\nkey-name = PROJ\nencrypted = C:\\SECRET\n");
                        },
                        0600, ".conf:3: unknown setting \"encrypted\""},
        BadSettingsCase{"NoKey", [](const std::string&) { return std::string("key-name = PROJ\n"); }, 0600,
                        "the settings name no key"},
        BadSettingsCase{"KeyTheKeyBookCouldNotHold",
                        [](const std::string&) { return std::string("key-name = PROJ\nkey = hi\n"); }, 0600,
                        ".conf:2: the key must have 4 to 16 characters, as a key book value has"},
        BadSettingsCase{"RuleOutsideTheMount",
                        [](const std::string&) {
                            return std::string("key = open sesame\nkey-name = PROJ\nencrypt = /home/ann/secret\n");
                        },
                        0600, ":3: \"/home/ann/secret\" lies outside the mount"},
        BadSettingsCase{"RuleOnAnotherDrive",
                        [](const std::string&) {
                            // The path has a drive, but not the one this mount stands for, which
                            // is C:.
                            return std::string("key = open sesame\nkey-name = PROJ\nencrypt = D:\\SECRET\n");
                        },
                        0600, "names drive D:, but the mount"},
        BadSettingsCase{"FolderRuleWithoutADrive",
                        [](const std::string&) {
                            // A path beginning with ~ is neither absolute nor in drive form, so it
                            // gets the message about the missing drive and not the one about lying
                            // outside the mount.
                            return std::string("key = open sesame\nkey-name = PROJ\nencrypt = ~/plain/SECRET\n");
                        },
                        0600, ":3: \"~/plain/SECRET\" names no drive, so the rule could never match"}),
    testsupport::caseName);

TEST_F(SettingsAtMount, SettingsThatAreNoFileStopTheMount) {
    std::string errors;
    EXPECT_EQ(kl386Failing("--settings " + quoted(m_files.file("missing.conf")), errors), 1);
    EXPECT_NE(errors.find("missing.conf: No such file or directory"), std::string::npos) << errors;
    // As an fstab line writes it: nothing expands the ~ on the way.
    EXPECT_EQ(kl386Failing("-o settings=~/missing.conf", errors), 1);
    EXPECT_NE(errors.find("~/missing.conf: No such file or directory (a ~ is not expanded here: write the full path)"),
              std::string::npos)
        << errors;

    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    // The refusal must therefore come without such a wait, or timeout would end kl386 and the
    // status would be 124, not 1.
    const std::string fifo = m_files.file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(kl386Failing("-o settings=" + quoted(fifo), errors), 1);
    EXPECT_NE(errors.find("fifo.conf: not a regular file"), std::string::npos) << errors;
    EXPECT_FALSE(testsupport::isMountedAt(m_mount.mounted(), "fuse.kl386"));
}

TEST_F(SettingsAtMount, MountWithoutSettingsSaysNothingWillBeEncrypted) {
    ASSERT_TRUE(m_mount.start()) << m_mount.log();
    // The warning may reach the log a moment after the mount is there.
    const std::string warning = "no settings are loaded: nothing will be encrypted at " + m_mount.mounted();
    // The log is polled for at most ten seconds. The check after the loop decides, so running out
    // of time shows as a failure with the log printed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_mount.log().find(warning) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(m_mount.log().find(warning), std::string::npos) << m_mount.log();
    int status = 0;
    const std::string said = klctl("status", status);
    EXPECT_NE(said.find("settings: none loaded"), std::string::npos) << said;
}

// Runs kl386 without -f, so the command must return 0 by itself while the mount stays. The warning
// is looked for without polling: it has to be on the error output by the time the command returns.
TEST_F(SettingsAtMount, BackgroundMountWithoutSettingsSaysSoOnTheTerminal) {
    const std::string control = m_files.file("background.control");
    const std::string errors = m_files.file("background.err");
    // Started by hand and not through m_mount, so that the error output lands in a file of the
    // test's own. KL386_CONTROL is set for this one command to a path in the test's folder.
    ASSERT_EQ(mounttest::run("KL386_CONTROL=" + quoted(control) + " " + KL386_BINARY + " " +
                             quoted(m_mount.source()) + " " + quoted(m_mount.mounted()) + " 2>" + quoted(errors)),
              0)
        << readText(errors);
    EXPECT_NE(readText(errors).find("nothing will be encrypted"), std::string::npos) << readText(errors);
    // m_mount did not start this mount, so the test takes it down itself. Success here also shows
    // that the mount outlived the command that made it.
    EXPECT_EQ(mounttest::run("fusermount3 -u " + quoted(m_mount.mounted())), 0);
}

// ------------------------------------------------------------ rules

class RulesOfAMount : public SettingsAtMount {
protected:
    void SetUp() override {
        SettingsAtMount::SetUp();
        // Without this the test would try to mount although the base has just found that mounting
        // is impossible.
        if (IsSkipped()) return;
        ASSERT_TRUE(m_mount.start()) << m_mount.log();
    }
};

TEST_F(RulesOfAMount, LoadTakesPathsBelowTheMountAndRefusesOthers) {
    int status = 0;
    // Paths are brought to drive form before they become rules: "/SECRET/../Docs/Public" below the
    // mount loses its ".." and is shown as C:\DOCS\PUBLIC, and the pattern *.txt is kept as *.TXT.
    std::string said = klctl("load " + quoted(settingsFile(standardHead() + "encrypt = " + m_mount.mounted("Docs") +
                                                           "/*.txt\nexclude = " + m_mount.mounted() + "/SECRET/../Docs/Public\n")),
                             status);
    EXPECT_EQ(status, 0) << said;
    said = klctl("status", status);
    EXPECT_NE(said.find("  encrypt = C:\\DOCS\\*.TXT\n"), std::string::npos) << said;
    EXPECT_NE(said.find("  exclude = C:\\DOCS\\PUBLIC\n"), std::string::npos) << said;

    const std::string outside = settingsFile(standardHead() + "\nencrypt = /srv/elsewhere/secret\n");
    said = klctl("load " + quoted(outside), status);
    // klctl reports refused settings with 3, whereas kl386 ends with 1 when it refuses them at
    // mount time.
    EXPECT_EQ(status, 3) << said;
    EXPECT_NE(said.find(":4: \"/srv/elsewhere/secret\" lies outside the mount at " + m_mount.mounted() +
                        ", so the rule could never match"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("C:\\SECRET is " + m_mount.mounted() + "/SECRET"), std::string::npos) << said;
    // The settings before stay in force.
    said = klctl("status", status);
    EXPECT_NE(said.find("C:\\DOCS\\*.TXT"), std::string::npos) << said;
}

// The link lies outside the mount and its own path is not below the mount point. The rule is
// accepted only if the link is followed first; link/Secret then becomes C:\SECRET.
TEST_F(RulesOfAMount, LoadWithTheMountSeenThroughALink) {
    const std::string link = m_files.file("link-to-mount");
    ASSERT_EQ(::symlink(m_mount.mounted().c_str(), link.c_str()), 0);
    int status = 0;
    std::string said = klctl("load " + quoted(settingsFile(standardHead() + "encrypt = " + link + "/Secret\n")), status);
    EXPECT_EQ(status, 0) << said;
    said = klctl("status", status);
    EXPECT_NE(said.find("  encrypt = C:\\SECRET\n"), std::string::npos) << said;
}

// One question to klctl check under the rules loaded in CheckAnswers::SetUp, with the exit status
// and a part of the text expected for it.
struct CheckCase {
    const char* name;
    const char* path;      // in the mount
    int status;            // 0: encrypted, 5: stored plain
    const char* expected;  // part of the answer
};

class CheckAnswers : public RulesOfAMount, public testing::WithParamInterface<CheckCase> {
protected:
    void SetUp() override {
        RulesOfAMount::SetUp();
        // A failed ASSERT, like a skip, leaves only the function it stands in. Both are asked for
        // here, so that nothing is loaded into a mount that did not start.
        if (IsSkipped() || HasFatalFailure()) return;
        int status = 0;
        // Four rules that overlap on purpose: the root, a folder, an exclusion inside that folder,
        // and a name pattern in another folder. Each case can then be traced to the one rule that
        // decides it.
        const std::string said =
            klctl("load " + quoted(settingsFile(standardHead() + "encrypt = C:\\\n"
                                                                 "encrypt = C:\\SECRET\n"
                                                                 "exclude = C:\\SECRET\\PUBLIC\n"
                                                                 "encrypt = C:\\DOCS\\*.*\n")),
                  status);
        ASSERT_EQ(status, 0) << said;
        // The one folder made here. check tells a folder from a file by what exists, so "folder"
        // needs to be there, while the other paths are answered as names of new files.
        ASSERT_EQ(::mkdir(m_mount.mounted("folder").c_str(), 0755), 0);
    }
};

TEST_P(CheckAnswers, SayWhetherANewFileIsEncryptedAndWhy) {
    const CheckCase& c = GetParam();
    int status = 0;
    const std::string said = klctl("check " + quoted(m_mount.mounted(c.path)), status);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.expected), std::string::npos) << said;
}

// SECRET/PUBLIC/a.txt lies under both the rule for C:\SECRET and the exclusion, and the exclusion
// decides. For DOCS the pattern *.* takes A.TXT, but in BACKUP.TAR.GZ the second '*' can take only
// TAR and .GZ is left over. The empty path is the mount point itself, answered as a folder by a
// made-up name in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAnswers,
    testing::Values(
        CheckCase{"InTheRoot", "notes.txt", 0, "(C:\\NOTES.TXT): a new file here is stored encrypted, by the rule encrypt = C:\\"},
        CheckCase{"BelowAFolderRule", "SECRET/deep/er/a.txt", 0, "by the rule encrypt = C:\\SECRET"},
        CheckCase{"Excluded", "SECRET/PUBLIC/a.txt", 5, "stored plain: the rule exclude = C:\\SECRET\\PUBLIC excludes it"},
        CheckCase{"RootRuleTakesNoFolder", "other/a.txt", 5,
                  "encrypt = C:\\ covers only files directly in C:\\ (the mount's root), not in its folders; "
                  "for the whole tree below it write encrypt-names = C:\\*.*.*"},
        CheckCase{"StarDotStarTakesOneDot", "DOCS/a.txt", 0, "by the rule encrypt = C:\\DOCS\\*.*"},
        CheckCase{"StarDotStarTakesNoTwoDots", "DOCS/backup.tar.gz", 5,
                  "encrypt = C:\\DOCS\\*.* does not take BACKUP.TAR.GZ: '*' stops at a '.'"},
        CheckCase{"NamesInFoldersNeedNameRules", "DOCS/old/a.txt", 5,
                  "encrypt = C:\\DOCS\\*.* covers only files directly in C:\\DOCS\\"},
        CheckCase{"FolderIsAnsweredForAFileInIt", "folder", 5,
                  "folder is a folder: a new file in it (C:\\FOLDER\\NEW.TXT, for one) is stored plain"},
        CheckCase{"MountRootIsAnsweredForAFileInIt", "", 0,
                  "mnt is a folder: a new file in it (C:\\NEW.TXT, for one) is stored encrypted, by the rule "
                  "encrypt = C:\\"}),
    testsupport::caseName);

// Status 2 means that there is no answer for this path, and is kept apart from 0 (encrypted) and 5
// (stored plain).
TEST_F(RulesOfAMount, CheckOfAPathOutsideTheMountSaysSo) {
    int status = 0;
    const std::string said = klctl("check /etc/hostname", status);
    EXPECT_EQ(status, 2) << said;
    EXPECT_NE(said.find("/etc/hostname is not in the mount at " + m_mount.mounted() + " (drive C:)"), std::string::npos)
        << said;
}

// A link in the mount takes a new file where it leads: the answer is for
// that place, and a link out of the mount is named as such.
TEST_F(RulesOfAMount, CheckFollowsLinksOnTheWay) {
    int status = 0;
    std::string said = klctl("load " + quoted(settingsFile(standardHead() + "encrypt = C:\\SECRET\n")), status);
    ASSERT_EQ(status, 0) << said;
    ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
    // A relative target, resolved in the folder that holds the link, so it stays within the mount.
    // The absolute target of "out" leaves it.
    ASSERT_EQ(::symlink("SECRET", m_mount.mounted("docs").c_str()), 0);
    ASSERT_EQ(::symlink(m_files.path().c_str(), m_mount.mounted("out").c_str()), 0);

    // No rule names C:\DOCS, so "encrypted" can only come from following the link: docs/a.txt is
    // judged as C:\SECRET\A.TXT. The file itself does not exist, only the folder on the way to it.
    said = klctl("check " + quoted(m_mount.mounted("docs/a.txt")), status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("(C:\\SECRET\\A.TXT): a new file here is stored encrypted, by the rule encrypt = C:\\SECRET"),
              std::string::npos)
        << said;
    said = klctl("check " + quoted(m_mount.mounted("out/a.txt")), status);
    EXPECT_EQ(status, 2) << said;
    // The answer names both ends: the path as it was typed and the place it leads to, in the
    // test's temporary folder.
    EXPECT_NE(said.find(m_mount.mounted("out/a.txt") + " leads out of the mount at " + m_mount.mounted() + " (to " +
                        m_files.file("a.txt") + "): kl386 stores no file there"),
              std::string::npos)
        << said;
}

// The rule that the answer for RootRuleTakesNoFolder advises for a whole tree is tried here by
// itself.
TEST_F(RulesOfAMount, TheRecommendedWholeTreeRuleCoversTheTree) {
    int status = 0;
    std::string said = klctl("load " + quoted(settingsFile(standardHead() + "encrypt-names = C:\\*.*.*\n")), status);
    ASSERT_EQ(status, 0) << said;
    // Names with no dot, one dot and two dots, in the root and in folders below it: the pattern
    // *.*.* must take them all, although it has two dots itself.
    for (const char* path : {"a", "a.txt", "x/y/z/backup.tar.gz", "x/README"}) {
        said = klctl("check " + quoted(m_mount.mounted(path)), status);
        EXPECT_EQ(status, 0) << path << ": " << said;
    }
    // A file is really written as well, so that what check promises is compared with what is
    // stored.
    ASSERT_EQ(mounttest::run("mkdir -p " + quoted(m_mount.mounted("x/y")) + " && echo words > " +
                             quoted(m_mount.mounted("x/y/backup.tar.gz"))),
              0);
    EXPECT_TRUE(startsWithMark(m_mount.source("x/y/backup.tar.gz")));
}

// ------------------------------------------------------- refusals

TEST_F(RulesOfAMount, WrongKeyReachesTheTerminalTheLogAndStatus) {
    int status = 0;
    std::string said = klctl("load " + quoted(settingsFile(standardHead() + "encrypt = C:\\SECRET\n")), status);
    ASSERT_EQ(status, 0) << said;
    ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    // Twelve files, two more than status keeps. They are made in SOURCE under the same key name
    // but with another key text, so the refusal must come from the key and not from its name.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "SECRET/other key " + std::to_string(i) + ".txt";
        testsupport::writeFile(m_mount.source(name), testsupport::Bytes{'x', 'y'});
        mounttest::encryptWithLibrary(m_mount.source(name), mounttest::kOtherKeyText, mounttest::kKeyName);
    }
    // The files are opened in order, so the refusals of 0 and 1 are the oldest and drop out of the
    // list, which then holds 2 to 11.
    for (int i = 0; i < 12; ++i) {
        const std::string errors = m_files.file("cat.err");
        EXPECT_NE(mounttest::run("cat " + quoted(m_mount.mounted("SECRET/other key " + std::to_string(i) + ".txt")) +
                                 " >/dev/null 2>" + quoted(errors)),
                  0);
        EXPECT_NE(readText(errors).find("Permission denied"), std::string::npos) << "EACCES stays the answer";
    }
    // The first refusal is looked for in the log, though status no longer lists it: the limit of
    // ten applies to status alone.
    const std::string log = m_mount.log();
    EXPECT_NE(log.find("encrypted with a different KEY. Access is now denied. (" + m_mount.mounted() +
                       "/SECRET/other key 0.txt, opened by CAT)"),
              std::string::npos)
        << log;

    said = klctl("status", status);
    EXPECT_NE(said.find("refused opens (encrypted under another key), the last 10:"), std::string::npos) << said;
    EXPECT_NE(said.find("  CAT  " + m_mount.mounted() + "/SECRET/other key 11.txt"), std::string::npos) << said;
    // The oldest refusal still kept. With the check for number 11 above, it fixes both ends of the
    // list.
    EXPECT_NE(said.find("other key 2.txt"), std::string::npos) << said;
    // The ".txt" belongs to the search: "other key 1" alone would also be found in the names
    // numbered 10 and 11, which are still listed.
    EXPECT_EQ(said.find("other key 1.txt"), std::string::npos) << "only the last ten are kept: " << said;
    EXPECT_EQ(said.find("ANOTHER KEY"), std::string::npos) << said;
    EXPECT_EQ(said.find("OPEN SESAME"), std::string::npos) << said;
}

}  // namespace
