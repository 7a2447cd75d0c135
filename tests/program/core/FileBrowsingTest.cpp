// The browser's reading and decisions without widgets: the files a directory
// lists and their order, the filter masks, the programs filter and the status
// line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program/core/FileBrowsing.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

using core::FileAttributes;

// One file name against one mask, with `matches` telling whether the file is to be listed.
struct MaskCase {
    const char* name;
    const char* file;
    const char* mask;
    bool matches;
};

class FilterMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FilterMask, DecidesWhetherAFileIsListed) {
    EXPECT_EQ(core::matchesMask(GetParam().file, GetParam().mask), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Masks, FilterMask,
                         ::testing::Values(MaskCase{"NoExtensionForThreeMarks", "README", "*.???", true},
                                           MaskCase{"LongerExtensionForThreeMarks", "page.html", "*.???", true},
                                           MaskCase{"AnyNameForStarDotStar", "TOOL.EXE", "*.*", true},
                                           MaskCase{"UpperCaseName", "LETTER.DOC", "*.doc", true},
                                           MaskCase{"LongerExtension", "letter.docx", "*.doc", false},
                                           MaskCase{"UpperCaseExtension", "notes.TXT", "*.txt", true},
                                           MaskCase{"ExtensionNotTheLast", "notes.txt.gz", "*.txt", false}),
                         testsupport::caseName);

// The name is both the input and the source of the test's label, which is why this table has its
// own naming function.
struct ProgramCase {
    const char* name;
    bool program;
};

class ProgramsFilter : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramsFilter, RemovesProgramsAndLibraries) {
    EXPECT_EQ(core::isProgramFile(GetParam().name), GetParam().program);
}

// GoogleTest wants parameter names made of letters, digits and underscores, so "TOOL.EXE" cannot
// be used as it stands.
std::string programsFilterName(const ::testing::TestParamInfo<ProgramCase>& info) {
    return testsupport::identifierFrom(info.param.name);
}

// "setup.exe1" counts as a program, so text after the three letters is allowed, while "report.ex"
// is too short. "exe" has no dot, and the dot in "/dir.exe/readme" belongs to the directory.
INSTANTIATE_TEST_SUITE_P(Names, ProgramsFilter,
                         ::testing::Values(ProgramCase{"TOOL.EXE", true}, ProgramCase{"driver.ovl", true},
                                           ProgramCase{"RUN.Bat", true}, ProgramCase{"x.com", true},
                                           ProgramCase{"lib.DLL", true}, ProgramCase{"old.ovr", true},
                                           ProgramCase{"setup.exe1", true}, ProgramCase{"exe", false},
                                           ProgramCase{"exe.txt", false}, ProgramCase{"/dir.exe/readme", false},
                                           ProgramCase{"report.ex", false}),
                         programsFilterName);

struct SizeCase {
    std::uint64_t size;
    const char* shown;
};

class SizeLabel : public ::testing::TestWithParam<SizeCase> {};

// The digits after the point are no decimal fraction: they are the bytes left over, in hundreds,
// rounded up. 1500 is 1024 + 476, shown as "1.5"; 2047 is 1024 + 1023, shown as "1.11".
TEST_P(SizeLabel, ShowsWholeKilobytesAndTheHundredsOfTheRest) {
    FileAttributes facts;
    facts.size = GetParam().size;
    // With no attribute set and no date given, the label still ends in six blanks.
    EXPECT_EQ(core::sizeLabelText(facts), std::string(GetParam().shown) + "      ");
}

// The sizes must stay distinct, since each one names its test and GoogleTest refuses duplicates.
std::string sizeLabelName(const ::testing::TestParamInfo<SizeCase>& info) {
    return "Bytes" + std::to_string(info.param.size);
}

// The last size does not fit in 32 bits, so it would show a size cut short on the way.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeLabel,
                         ::testing::Values(SizeCase{1500, "1.5 Kb"}, SizeCase{2047, "1.11 Kb"},
                                           SizeCase{1024, "1.0 Kb"}, SizeCase{0, "0.0 Kb"}, SizeCase{1025, "1.1 Kb"},
                                           SizeCase{5ULL * 1024 * 1024 * 1024 + 1, "5242880.1 Kb"}),
                         sizeLabelName);

TEST(SizeLabel, ShowsTheAttributesInTheirPlacesAndTheDate) {
    FileAttributes facts;
    facts.size = 100;
    facts.hidden = true;
    facts.system = true;
    // Noon, so that every time zone still sees the 24th.
    facts.modified = 1703419200;  // 2023-12-24 12:00 UTC
    // A blank stays between H and S, where an attribute that is not set keeps its place.
    EXPECT_EQ(core::sizeLabelText(facts), "0.1 Kb   H S  24 Dec 2023");
}

// A directory with files in mixed case, a subdirectory, links to a file, to a
// directory and to nothing.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // "A.txt" and "a.TXT" are two files only where the file system tells case apart.
        for (const char* name : {"b.txt", "A.txt", "a.TXT", "c.doc", "Z", ".hidden"})
            testsupport::writeFile(dir.file(name), testsupport::bytesOf("x"));
        // Named like a text file, so that a mask alone would let this directory through.
        std::filesystem::create_directory(dir.path() / "sub.txt");
        // The target comes first and the new link second.
        std::filesystem::create_symlink(dir.path() / "c.doc", dir.path() / "to-file.txt");
        std::filesystem::create_symlink(dir.path() / "sub.txt", dir.path() / "to-dir.txt");
        // "gone" is never created, so this link leads nowhere.
        std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling.txt");
    }
    testsupport::TempDir dir;
};

// The dangling link is listed, while the directory and the link to it are not. "A.txt" and "a.TXT"
// are equal but for case, and their bytes then decide: 'A' is 0x41, 'a' is 0x61.
TEST_F(Listing, ListsFilesAndLinksToFilesWithoutDirectoriesInCaseBlindOrder) {
    EXPECT_EQ(
        core::listFiles(dir.path().string(), "*.*"),
        (std::vector<std::string>{".hidden", "A.txt", "a.TXT", "b.txt", "c.doc", "dangling.txt", "to-file.txt", "Z"}));
}

// "sub.txt" and "to-dir.txt" fit the mask too, and are left out for being directories.
TEST_F(Listing, AMaskKeepsOnlyTheNamesItMatches) {
    EXPECT_EQ(core::listFiles(dir.path().string(), "*.txt"),
              (std::vector<std::string>{"A.txt", "a.TXT", "b.txt", "dangling.txt", "to-file.txt"}));
}

TEST_F(Listing, AMissingDirectoryListsNothingAndIsNotShown) {
    EXPECT_TRUE(core::listFiles(dir.file("gone"), "*.*").empty());
    EXPECT_FALSE(core::isReadableDirectory(dir.file("gone")));
    EXPECT_FALSE(core::isReadableDirectory(dir.file("b.txt")));
    // The link is followed, so a link to a directory can be browsed like the directory.
    EXPECT_TRUE(core::isReadableDirectory(dir.file("to-dir.txt")));
}

TEST_F(Listing, NothingIsAtAMissingPathOrADanglingLinkOnly) {
    EXPECT_TRUE(core::nothingAt(dir.file("gone")));
    // Counts as nothing here although the listing shows it: the question is about the link's
    // target.
    EXPECT_TRUE(core::nothingAt(dir.file("dangling.txt")));
    EXPECT_FALSE(core::nothingAt(dir.file("b.txt")));
    EXPECT_FALSE(core::nothingAt(dir.file("sub.txt")));
    EXPECT_FALSE(core::nothingAt(dir.file("b.txt/inside")));  // ENOTDIR: not free
}

struct OrderCase {
    const char* name;
    const char* before;
    const char* after;
};

class ListOrder : public ::testing::TestWithParam<OrderCase> {};

// Checked both ways round, so a comparison that calls both names smaller, or neither, fails.
TEST_P(ListOrder, PutsTheFirstNameBeforeTheSecond) {
    EXPECT_TRUE(core::listsBefore(GetParam().before, GetParam().after));
    EXPECT_FALSE(core::listsBefore(GetParam().after, GetParam().before));
}

// Letters compare as lower case: '_' is 0x5F, before 'z' at 0x7A, though it would come after an
// upper-case 'Z' at 0x5A.
INSTANTIATE_TEST_SUITE_P(
    Names, ListOrder,
    ::testing::Values(OrderCase{"LowerBeforeUpper", "apple", "Banana"},
                      OrderCase{"UpperBeforeLower", "Apple", "banana"}, OrderCase{"SameLettersByBytes", "A", "a"},
                      OrderCase{"PrefixFirst", "ab", "ABC"}, OrderCase{"UnderscoreBeforeLetters", "_", "Z"},
                      OrderCase{"NonAsciiAfterPrefix", "x", "x\xc3\xa9"}, OrderCase{"DigitsBeforeLetters", "9", "a"}),
    testsupport::caseName);

// Sorting with std::sort needs a strict order, in which equal names are not before each other.
TEST(ListOrder, ANameIsNotBeforeItself) { EXPECT_FALSE(core::listsBefore("Same", "Same")); }

struct JoinCase {
    const char* name;
    const char* directory;
    const char* file;
    const char* joined;
};

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, PutsOneSlashBetweenDirectoryAndName) {
    EXPECT_EQ(core::joinPath(GetParam().directory, GetParam().file), GetParam().joined);
}

// The root and a directory with a trailing slash already end in one, so no second is to be added.
INSTANTIATE_TEST_SUITE_P(Paths, JoinPath,
                         ::testing::Values(JoinCase{"AtTheRoot", "/", "etc", "/etc"},
                                           JoinCase{"InADirectory", "/home/ann", "a.txt", "/home/ann/a.txt"},
                                           JoinCase{"AfterATrailingSlash", "/home/ann/", "a.txt", "/home/ann/a.txt"}),
                         testsupport::caseName);

TEST(WorkingDirectory, IsTheProcessesCurrentDirectory) {
    testsupport::TempDir dir;
    // The working directory belongs to the whole process, so it is kept here to be put back at the
    // end.
    const std::string before = core::currentWorkingDirectory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Compared in canonical form, because the system reports the directory with links resolved and
    // the temporary path may pass through one.
    EXPECT_EQ(core::currentWorkingDirectory(), std::filesystem::canonical(dir.path()).string());
    // Goes back before `dir` leaves scope. The check above is an EXPECT, so this still runs when
    // the comparison fails.
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
