// Rules written as paths of this system: their drive form in a mount, the
// refusal of places the rules could never match, and the status file that
// tells klctl where the mount is and what its settings say.

#include "library/klctl/MountStatus.h"
#include "library/klctl/SettingsFile.h"
#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using klctl::driveFormOf;
using klctl::MountPlace;

// A directory with the mount point `mnt`, a link `link` to it, a sibling
// `mnt2` and a directory `other` beside it.
class MountDirectories : public testing::Test {
protected:
    // The directory other must exist before the link to-docs can be placed in it. The name mnt2
    // begins with mnt, which would fool a comparison by bare text prefix. One link is a second way
    // to the mount's root, the other leads from outside into a folder of the mount.
    MountDirectories() {
        std::filesystem::create_directories(m_dir.path() / "mnt" / "docs");
        std::filesystem::create_directories(m_dir.path() / "mnt2");
        std::filesystem::create_directories(m_dir.path() / "other");
        std::filesystem::create_directory_symlink(m_dir.path() / "mnt", m_dir.path() / "link");
        std::filesystem::create_directory_symlink(m_dir.path() / "mnt" / "docs", m_dir.path() / "other" / "to-docs");
    }
    // Joins as plain text, so doubled slashes, dots and closing slashes reach the tested function
    // just as a case writes them.
    std::string at(const std::string& relative) const { return m_dir.path().string() + "/" + relative; }

    testsupport::TempDir m_dir;
};

struct DriveFormCase {
    const char* name;
    const char* mountPoint;  // relative to the directory
    const char* path;        // relative to the directory; "" for an absolute text as it stands in `absolute`
    const char* absolute;
    char drive;
    // No value means that the path has no drive form in this mount, because it leads outside or is
    // not a full path. The mount's root does have one, the bare C:\.
    std::optional<std::string> expected;
};

class DriveForm : public MountDirectories, public testing::WithParamInterface<DriveFormCase> {};

TEST_P(DriveForm, OfAPath) {
    const DriveFormCase& c = GetParam();
    const MountPlace place{at(c.mountPoint), c.drive};
    // An empty path field selects the absolute text. The cases / and mnt/a need this, since at()
    // would put the test directory in front of them.
    const std::string path = *c.path ? at(c.path) : std::string(c.absolute);
    EXPECT_EQ(driveFormOf(path, place), c.expected) << path;
}

// A drive form is the drive letter, a colon and what remains of the path below the mount, with
// backslashes between the parts. Dots are resolved before the place is judged: mnt/docs/../Secret
// stays inside and gives C:\Secret, while mnt/../other/a leaves and gives nothing. Links count on
// both sides, so other/to-docs/new.txt becomes C:\docs\new.txt. The fixture creates no Secret and
// no new.txt, so the last parts of a path need not exist.
INSTANTIATE_TEST_SUITE_P(
    Table, DriveForm,
    testing::Values(
        DriveFormCase{"BelowTheMount", "mnt", "mnt/Secret", "", 'C', "C:\\Secret"},
        DriveFormCase{"DeepBelowKeepsCaseAndBlanks", "mnt", "mnt/Long Folder/New Report.txt", "", 'C',
                      "C:\\Long Folder\\New Report.txt"},
        DriveFormCase{"WildcardsStay", "mnt", "mnt/docs/*.doc", "", 'C', "C:\\docs\\*.doc"},
        DriveFormCase{"TheMountItself", "mnt", "mnt", "", 'C', "C:\\"},
        DriveFormCase{"TheMountWithClosingSlash", "mnt", "mnt/", "", 'C', "C:\\"},
        DriveFormCase{"ClosingSlashStays", "mnt", "mnt/docs/", "", 'C', "C:\\docs\\"},
        DriveFormCase{"DoubleSlashesAndDots", "mnt", "mnt//./docs//a", "", 'C', "C:\\docs\\a"},
        DriveFormCase{"DotDotStayingInside", "mnt", "mnt/docs/../Secret", "", 'C', "C:\\Secret"},
        DriveFormCase{"DotDotIntoTheMount", "mnt", "other/../mnt/a", "", 'C', "C:\\a"},
        DriveFormCase{"DotDotLeaving", "mnt", "mnt/../other/a", "", 'C', std::nullopt},
        DriveFormCase{"Outside", "mnt", "other/a", "", 'C', std::nullopt},
        DriveFormCase{"SiblingWithTheSameBeginning", "mnt", "mnt2/a", "", 'C', std::nullopt},
        DriveFormCase{"AboveTheMount", "mnt", "", "/", 'C', std::nullopt},
        DriveFormCase{"RelativeTextIsNoPath", "mnt", "", "mnt/a", 'C', std::nullopt},
        DriveFormCase{"OtherDriveLetter", "mnt", "mnt/a", "", 'D', "D:\\a"},
        DriveFormCase{"MountPointGivenThroughALink", "link", "mnt/Secret", "", 'C', "C:\\Secret"},
        DriveFormCase{"PathThroughALinkToTheMount", "mnt", "link/Secret/x", "", 'C', "C:\\Secret\\x"},
        DriveFormCase{"PathThroughALinkIntoTheMount", "mnt", "other/to-docs/new.txt", "", 'C', "C:\\docs\\new.txt"},
        DriveFormCase{"LinkedMountPointItself", "link", "link", "", 'C', "C:\\"}),
    testsupport::caseName);

// Here the mount point is itself a slash, so removing it from /srv/a also removes the separator.
// The result must still have exactly one backslash after the colon.
TEST(DriveForm, MountAtTheRootOfTheSystem) {
    EXPECT_EQ(driveFormOf("/srv/a", MountPlace{"/", 'C'}), "C:\\srv\\a");
    EXPECT_EQ(driveFormOf("/", MountPlace{"/", 'C'}), "C:\\");
}

// ------------------------------------------------------ rules in settings

class RulesForAMount : public MountDirectories {
protected:
    bool parse(const std::string& rules, klctl::Settings& settings, klctl::ParseError& error,
               const MountPlace* place) {
        return klctl::parseSettings("key = kiwi\nkey-name = N\n" + rules, settings, error, place);
    }
};

TEST_F(RulesForAMount, PathsBelowTheMountBecomeDriveForms) {
    const MountPlace place{at("mnt"), 'C'};
    klctl::Settings settings;
    klctl::ParseError error;
    // Mixes paths of this system with a drive form and a bare name pattern, to show that
    // conversion touches only the paths and that the rules keep their written order.
    ASSERT_TRUE(parse("encrypt = " + at("mnt/Secret") + "\nexclude-names = " + at("mnt/docs/") +
                          "*.tmp\nencrypt = C:\\Mail\nencrypt = *.sec\n",
                      settings, error, &place))
        << error.message;
    ASSERT_EQ(settings.rules.size(), 4U);
    // Patterns are stored in upper case, whichever form they were written in.
    EXPECT_EQ(settings.rules[0].pattern, "C:\\SECRET");
    // The wildcard is no real file name, yet it passes through the conversion as the last part of
    // the path. The exclude-names line also gives this rule its flag value, 0x02.
    EXPECT_EQ(settings.rules[1].pattern, "C:\\DOCS\\*.TMP");
    EXPECT_EQ(settings.rules[1].flags, 0x02);
    EXPECT_EQ(settings.rules[2].pattern, "C:\\MAIL");
    EXPECT_EQ(settings.rules[3].pattern, "*.SEC");
}

TEST_F(RulesForAMount, PlacesOutsideTheMountAreRefusedWithTheDriveForm) {
    const MountPlace place{at("mnt"), 'C'};
    klctl::Settings settings;
    klctl::ParseError error;
    EXPECT_FALSE(parse("\nencrypt = /home/ann/plain/secret\n", settings, error, &place));
    EXPECT_EQ(error.line, 4);
    // The message quotes the rule as it was written, not in the upper case used for stored
    // patterns.
    EXPECT_EQ(error.message, "\"/home/ann/plain/secret\" lies outside the mount at " + at("mnt") +
                                 ", so the rule could never match: name a place in the mount, in its drive form "
                                 "(C:\\SECRET is " + at("mnt") + "/SECRET) or as a path below " + at("mnt"));

    // A drive form is checked against the letter of the mount as well. The quoted text keeps its
    // small d, while the drive is named as D:.
    EXPECT_FALSE(parse("encrypt = d:\\secret\n", settings, error, &place));
    EXPECT_EQ(error.line, 3);
    EXPECT_NE(error.message.find("\"d:\\secret\" names drive D:, but the mount at " + at("mnt") + " is drive C:"),
              std::string::npos)
        << error.message;
}

TEST_F(RulesForAMount, FolderPatternsWithoutADriveAreRefused) {
    const MountPlace place{at("mnt"), 'C'};
    // A slash or a backslash anywhere makes the text a folder pattern, and none of these begins
    // with a drive letter or a full path. Even \SECRET, which starts at a root, does not say of
    // which drive.
    for (const std::string written : {"~/plain/SECRET", "plain/SECRET", "SECRET\\SUB", "\\SECRET", "docs\\*.txt"}) {
        // Fresh objects in each round, so that a message left by the round before cannot satisfy
        // the checks.
        klctl::Settings settings;
        klctl::ParseError error;
        EXPECT_FALSE(parse("encrypt = " + written + "\n", settings, error, &place)) << written;
        EXPECT_EQ(error.line, 3) << written;
        // Only the beginning is compared, because a text starting with ~ gets a further remark at
        // the end.
        EXPECT_TRUE(error.message.starts_with("\"" + written + "\" names no drive, so the rule could never match: "
                                              "write the place in the mount's drive form (C:\\SECRET is " +
                                              at("mnt") + "/SECRET) or as a full path below " + at("mnt")))
            << error.message;
        // Checks both directions: the remark must be there for ~/plain/SECRET and must be absent
        // for the other four.
        EXPECT_EQ(error.message.ends_with("a ~ is not expanded here"), written.front() == '~') << error.message;
    }
    // Names alone are compared with the name part of every path, and a
    // pattern that begins with a wildcard may take the drive: both can match.
    for (const std::string written : {"SECRET", "*.sec", "?:\\SECRET", "*:\\MAIL\\*.MSG"}) {
        klctl::Settings settings;
        klctl::ParseError error;
        EXPECT_TRUE(parse("encrypt = " + written + "\n", settings, error, &place)) << written << ": " << error.message;
    }
}

TEST_F(RulesForAMount, TheMountItselfIsRefusedWithWhatToWrite) {
    const MountPlace place{at("mnt"), 'C'};
    klctl::Settings settings;
    klctl::ParseError error;
    // The same place in three spellings: plain, with a closing slash and through the link. Each
    // must be recognised as the root after it is resolved, while the message still quotes the
    // spelling used.
    for (const std::string& written : {at("mnt"), at("mnt") + "/", at("link")}) {
        EXPECT_FALSE(parse("encrypt = " + written + "\n", settings, error, &place)) << written;
        EXPECT_EQ(error.message, "\"" + written + "\" is the mount itself, whose drive form C:\\ takes only the "
                                 "files directly in the mount's root: write \"encrypt = C:\\\" for those, or "
                                 "\"encrypt-names = C:\\*.*.*\" for every file of the mount (names with up to two dots)");
    }
    // The drive form says what it means and stands.
    EXPECT_TRUE(parse("encrypt = C:\\\n", settings, error, &place)) << error.message;
}

TEST_F(RulesForAMount, PathsNeedAKnownMount) {
    klctl::Settings settings;
    klctl::ParseError error;
    // Without a mount there is nothing to measure the path against and no drive letter to give it,
    // so it is refused rather than stored as written.
    EXPECT_FALSE(parse("encrypt = " + at("mnt/Secret") + "\n", settings, error, nullptr));
    EXPECT_NE(error.message.find("the mount it is for is not known"), std::string::npos) << error.message;
    // Drive forms need no mount.
    EXPECT_TRUE(parse("encrypt = D:\\Secret\n", settings, error, nullptr)) << error.message;
}

// ------------------------------------------------------------ status file

TEST(MountStatusFile, KeepsEveryItemThroughItsText) {
    klctl::MountStatus status;
    // A blank, a line break and a backslash in one path: the characters that could be mistaken for
    // a separator, the end of an item or the start of an escape.
    status.mountPoint = "/home/ann/my plain\nfolder\\x";
    status.drive = 'D';
    status.settingsLoaded = true;
    status.keyName = "PROJ";
    status.appName = "EDITOR";
    status.appOptions = 3;
    status.rules = {{0x01, "D:\\SECRET"}, {0x02, "D:\\MY DOCS\\*.TMP"}};
    // The second program name has a blank in it, so the fields of a refusal cannot be told apart
    // by splitting at raw blanks.
    status.refusals = {{1766620800, "CAT", "/home/ann/my plain\nfolder\\x/a b.txt"}, {1766620801, "MY TOOL", "/x"}};

    const std::string text = klctl::formatStatus(status);
    // A raw line break from the path would cut its item in two and leave the rest to be read as an
    // item of its own.
    EXPECT_EQ(text.find("\nfolder"), std::string::npos) << "one item a line: " << text;
    // Starts from a fresh object, so the values set above can only come back through the text.
    klctl::MountStatus back;
    ASSERT_TRUE(klctl::parseStatus(text, back)) << text;
    EXPECT_EQ(back.mountPoint, status.mountPoint);
    EXPECT_EQ(back.drive, 'D');
    EXPECT_TRUE(back.settingsLoaded);
    EXPECT_EQ(back.keyName, "PROJ");
    EXPECT_EQ(back.appName, "EDITOR");
    EXPECT_EQ(back.appOptions, 3U);
    ASSERT_EQ(back.rules.size(), 2U);
    EXPECT_EQ(back.rules[1].flags, 0x02);
    EXPECT_EQ(back.rules[1].pattern, "D:\\MY DOCS\\*.TMP");
    ASSERT_EQ(back.refusals.size(), 2U);
    EXPECT_EQ(back.refusals[0].time, 1766620800);
    EXPECT_EQ(back.refusals[0].path, status.refusals[0].path);
    EXPECT_EQ(back.refusals[1].program, "MY TOOL");
}

// The driver keeps the last refusals whole, and a mount's paths have no
// limit: files deeper than the kernel's PATH_MAX, with blanks that the file
// writes four bytes long, must not make the status too large for klctl to
// read.
TEST(MountStatusFile, StaysReadableAfterRefusalsOfDeepFiles) {
    testsupport::TempDir dir;
    klctl::MountStatus status;
    status.mountPoint = "/mnt/plain";
    status.settingsLoaded = true;
    std::string deep;
    // Each round adds 201 characters, so the path has 20100. With its 20000 blanks written four
    // bytes long it takes about 80 kB, and the ten refusals below would take more than 800 kB if
    // kept whole.
    for (int i = 0; i < 100; ++i) deep += "/" + std::string(200, ' ');
    for (int i = 0; i < 10; ++i)
        status.refusals.push_back({1766620800 + i, "CAT", deep + "/file " + std::to_string(i) + ".txt"});
    // A short path after the long ones, to show that shortening depends on the length of each
    // path.
    status.refusals.push_back({1766620900, "CAT", "/short/enough.txt"});
    const std::string path = dir.file("c.control.status");
    ASSERT_TRUE(klctl::writeStatusFile(path, status));

    klctl::MountStatus back;
    std::string problem;
    ASSERT_TRUE(klctl::readStatusFile(path, back, problem)) << problem;
    // Shortening works on the paths; no refusal is dropped to save room.
    ASSERT_EQ(back.refusals.size(), status.refusals.size());
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string& shown = back.refusals[i].path;
        // Its last components, whole, after a mark that something is left out.
        EXPECT_EQ(shown.rfind("/...", 0), 0U) << shown.substr(0, 20);
        const std::string name = "/file " + std::to_string(i) + ".txt";
        EXPECT_EQ(shown.substr(shown.size() - name.size()), name);
        // Without the four characters of the mark, the shown text must equal the end of the full
        // path, character by character. With four blank folders kept, for example, it is 4 + 4 *
        // 201 + 11 = 819 characters long; a fifth would pass the limit of 1000.
        EXPECT_EQ(status.refusals[i].path.substr(status.refusals[i].path.size() - (shown.size() - 4)),
                  shown.substr(4));
        EXPECT_LT(shown.size(), 1000U);
    }
    EXPECT_EQ(back.refusals.back().path, "/short/enough.txt");
}

TEST(MountStatusFile, OnlyTheUsersOwnRegularFileIsRead) {
    testsupport::TempDir dir;
    klctl::MountStatus status;
    status.mountPoint = "/mnt/plain";
    const std::string path = dir.file("c.control.status");
    ASSERT_TRUE(klctl::writeStatusFile(path, status));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits. What remains lets only the owner read and write, which
    // matters because the file names paths and programs.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    klctl::MountStatus back;
    std::string problem;
    EXPECT_TRUE(klctl::readStatusFile(path, back, problem)) << problem;
    EXPECT_EQ(back.mountPoint, "/mnt/plain");

    const std::string link = dir.file("link.status");
    // The link points to the file that was just read with success, so the link itself is the only
    // reason left to refuse.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(klctl::readStatusFile(link, back, problem)) << "a link is not followed";

    // Giving a file to another user normally needs root, so this part runs only then. Root can
    // still open the file afterwards, so the refusal has to come from a check of the owner and not
    // from the file's permissions.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(klctl::readStatusFile(path, back, problem));
        EXPECT_NE(problem.find("is not the status file of a kl386 of yours"), std::string::npos) << problem;
    }
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before it is read. The file is regular and the user's own, but its text is no status.
    std::ofstream(dir.file("junk.status")) << "hello\n";
    EXPECT_FALSE(klctl::readStatusFile(dir.file("junk.status"), back, problem));
}

}  // namespace
