/*
 * Tests how the driver decides from a rule list whether a new file is to be encrypted. The rules
 * are loaded through a communication area; matchRules then upper-cases the path, compares it with
 * the entries and lets the longest match decide, with a later entry winning a tie and no match
 * leaving the file plain. Paths from the mount first go through buildCanonicalPath, which gives
 * them the drive form that the rules use. The match length of a single entry and the start of the
 * name part are tested on their own.
 */
#include <gtest/gtest.h>

#include "driver/CanonicalPath.h"
#include "driver/RuleMatcher.h"
#include "tests/driver/DriverFixtures.h"
#include "tests/support/CaseName.h"

namespace {

using driver::AreaForm;
using drivertest::AreaBuilder;

// Each pair is a flag byte and a pattern. The load is checked with EXPECT because GoogleTest's
// ASSERT macros need a function that returns void.
driver::CommunicationArea areaWithRules(const std::vector<std::pair<std::uint8_t, std::string>>& rules) {
    driver::CommunicationArea area;
    AreaBuilder builder;
    builder.app(0, "").rules(rules);
    EXPECT_EQ(area.load(builder.bytes, AreaForm::Library, false), driver::CommunicationArea::LoadOutcome::Accepted);
    return area;
}

// 0x01 marks files for encryption and 0x00 makes an exception. With 0x03 the name part also
// applies further down: C:\MAIL\*.MSG takes C:\MAIL\IN\A.MSG, while C:\DOCS\*.DOC with 0x01 leaves
// C:\DOCS\OLD\A.DOC alone.
const std::vector<std::pair<std::uint8_t, std::string>> kRules{
    {0x01, "C:\\DATA"},        {0x00, "C:\\DATA\\PUBLIC"}, {0x01, "C:\\DOCS\\*.DOC"},
    {0x03, "C:\\MAIL\\*.MSG"}, {0x01, "C:\\TMP\\"},        {0x01, "*.SEC"},
};

struct RuleCase {
    const char* name;
    const char* path;
    bool encrypt;
};

class RuleList : public testing::TestWithParam<RuleCase> {};

// C:\DATA\PUBLIC\A.TXT meets two entries: C:\DATA with a match length of 8 and C:\DATA\PUBLIC with
// 15, so the exception decides. C:\DATAX\A.TXT meets neither, since a directory pattern has to end
// where a path component ends.
TEST_P(RuleList, DecidesWhetherANewFileIsEncrypted) {
    const driver::CommunicationArea area = areaWithRules(kRules);
    std::string path = GetParam().path;
    EXPECT_EQ(driver::matchRules(path, area, AreaForm::Library), GetParam().encrypt) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Examples, RuleList,
                         testing::Values(RuleCase{"BelowADirectory", "C:\\DATA\\REPORT.TXT", true},
                                         RuleCase{"LongerExceptionWins", "C:\\DATA\\PUBLIC\\A.TXT", false},
                                         RuleCase{"PrefixIsNotADirectory", "C:\\DATAX\\A.TXT", false},
                                         RuleCase{"WildcardName", "C:\\DOCS\\A.DOC", true},
                                         RuleCase{"WildcardNameNotInSubdirectory", "C:\\DOCS\\OLD\\A.DOC", false},
                                         RuleCase{"WildcardNameOtherExtension", "C:\\DOCS\\A.TXT", false},
                                         RuleCase{"NamePartMatchedBelow", "C:\\MAIL\\IN\\A.MSG", true},
                                         RuleCase{"TrailingSeparatorTakesDirectChildren", "C:\\TMP\\A.TXT", true},
                                         RuleCase{"TrailingSeparatorNotDeeper", "C:\\TMP\\SUB\\A.TXT", false},
                                         RuleCase{"PatternWithoutDirectoryMatchesAnywhere", "D:\\ANY\\X.SEC", true},
                                         RuleCase{"PathIsUpperCasedFirst", "c:\\data\\report.txt", true},
                                         RuleCase{"NoRuleAtAll", "E:\\OTHER\\A.TXT", false},
                                         RuleCase{"DriveWithSlashIsNeverEncrypted", "C:/DATA/A.TXT", false}),
                         testsupport::caseName);

// Paths of the mount far longer than the old platform's 260 bytes, or the
// kernel's PATH_MAX, are judged whole from the request's parsed path: a cut
// would let a file deep in an exception meet the wider rule around it, or
// one below an encrypted folder meet none.
struct DeepCase {
    const char* name;
    std::string mountPath;
    bool encrypt;
};

// Without this, GoogleTest would print a case as a dump of its raw bytes, pointers included. It
// has to stand in the namespace of the type to be found.
void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

// Sixty components of 201 bytes, separator included, make 12060 bytes, well past both 260 and the
// 4096 of PATH_MAX on Linux.
std::string deepDirectories(char letter) {
    std::string path;
    for (int i = 0; i < 60; ++i) path += "/" + std::string(200, letter);
    return path;
}

// Puts "\PUBLIC" at offset 308 of the exception pattern, so a cut at 260 bytes would lose the part
// that tells PUBLIC from PUBLICX.
const std::string kLongName(300, 'L');

class DeepPaths : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepPaths, AreJudgedWhole) {
    const driver::CommunicationArea area =
        areaWithRules({{0x01, "C:\\DATA"}, {0x00, "C:\\DATA\\" + kLongName + "\\PUBLIC"}});
    const platform::ParsedPath parsed = platform::ParsedPath::fromMountPath(GetParam().mountPath);
    platform::FileRequest request;
    // The request keeps a pointer, so parsed has to outlive it.
    request.parsedPath = &parsed;
    // Drive number 3 gives the "C:" with which the rules begin.
    std::optional<std::string> canonical = driver::buildCanonicalPath(request, 3, {}, nullptr);
    ASSERT_TRUE(canonical);
    // The two extra characters are "C:"; each '/' turns into one '\', so any other difference
    // means that the path was cut.
    EXPECT_EQ(canonical->size(), GetParam().mountPath.size() + 2);
    EXPECT_EQ(driver::matchRules(*canonical, area, AreaForm::Library), GetParam().encrypt);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DeepPaths,
    testing::Values(DeepCase{"BelowAnEncryptedFolder", "/DATA" + deepDirectories('a') + "/f.txt", true},
                    DeepCase{"DeepInTheException", "/DATA/" + kLongName + "/PUBLIC" + deepDirectories('b') + "/f.txt",
                             false},
                    DeepCase{"BesideTheExceptionPastItsFirstBytes",
                             "/DATA/" + kLongName + "/PUBLICX" + deepDirectories('c') + "/f.txt", true},
                    DeepCase{"OutsideEveryRule", "/DATAX" + deepDirectories('d') + "/f.txt", false}),
    testsupport::caseName);

// What a rule for the whole mount takes, as the README tells the user.
struct TreeCase {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::string>> rules;
    const char* path;
    bool encrypt;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class WholeTreeRules : public testing::TestWithParam<TreeCase> {};

TEST_P(WholeTreeRules, CoverWhatTheReadmeSays) {
    const driver::CommunicationArea area = areaWithRules(GetParam().rules);
    std::string path = GetParam().path;
    EXPECT_EQ(driver::matchRules(path, area, AreaForm::Library), GetParam().encrypt) << GetParam().path;
}

// The trailing separator limits the rule to files directly in the root.
const std::vector<std::pair<std::uint8_t, std::string>> kRootOnly{{0x01, "C:\\"}};
// A '*' does not run past a dot: *.* takes A.TXT, and README although it has no dot, but not
// A.TAR.GZ with its two.
const std::vector<std::pair<std::uint8_t, std::string>> kStarDotStar{{0x01, "*.*"}};
// The first entry takes the files in the root. The second meets the folder SUB and so takes
// SUB\DEEP\A.TAR.GZ, whose dots lie beyond the part that '*' has to match. MY.BOOKS has a dot
// itself and is missed, which is why the next list names it.
const std::vector<std::pair<std::uint8_t, std::string>> kRootAndBelow{{0x01, "C:\\"}, {0x01, "C:\\*"}};
const std::vector<std::pair<std::uint8_t, std::string>> kRootAndFolders{
    {0x01, "C:\\"}, {0x01, "C:\\PROJECTS"}, {0x01, "C:\\MY.BOOKS"}};

INSTANTIATE_TEST_SUITE_P(
    Readme, WholeTreeRules,
    testing::Values(TreeCase{"RootTakesItsOwnFiles", kRootOnly, "C:\\A.TXT", true},
                    TreeCase{"RootTakesNothingBelow", kRootOnly, "C:\\SUB\\A.TXT", false},
                    TreeCase{"StarDotStarTakesOneDot", kStarDotStar, "C:\\SUB\\A.TXT", true},
                    TreeCase{"StarDotStarTakesNoDot", kStarDotStar, "C:\\SUB\\README", true},
                    TreeCase{"StarDotStarMissesTwoDots", kStarDotStar, "C:\\SUB\\A.TAR.GZ", false},
                    TreeCase{"RootAndStarTakeRootFiles", kRootAndBelow, "C:\\A.TAR.GZ", true},
                    TreeCase{"RootAndStarTakeDeepFiles", kRootAndBelow, "C:\\SUB\\DEEP\\A.TAR.GZ", true},
                    TreeCase{"RootAndStarMissFoldersWithADot", kRootAndBelow, "C:\\MY.BOOKS\\A.TXT", false},
                    TreeCase{"FolderRulesTakeDeepFiles", kRootAndFolders, "C:\\PROJECTS\\X\\A.TAR.GZ", true},
                    TreeCase{"FolderRulesTakeDottedFolders", kRootAndFolders, "C:\\MY.BOOKS\\A.TXT", true}),
    testsupport::caseName);

// The path is upper-cased but the patterns are compared as they stand, so a lower-case rule misses
// even a path given in lower case.
TEST(RuleMatching, LowerCasePatternNeverMatches) {
    const driver::CommunicationArea area = areaWithRules({{0x01, "c:\\data"}, {0x01, "*.sec"}});
    for (std::string path : {"C:\\DATA\\A.TXT", "c:\\data\\a.txt", "C:\\X\\A.SEC"})
        EXPECT_FALSE(driver::matchRules(path, area, AreaForm::Library)) << path;
}

TEST(RuleMatching, EmptyListEncryptsNothing) {
    const driver::CommunicationArea area = areaWithRules({});
    std::string path = "C:\\DATA\\A.TXT";
    EXPECT_FALSE(driver::matchRules(path, area, AreaForm::Library));
}

// Both entries have match length 8 on this path, so their order alone settles the result.
TEST(RuleMatching, LaterEntryWinsAtEqualLength) {
    std::string path = "C:\\DATA\\A.TXT";
    EXPECT_FALSE(driver::matchRules(path, areaWithRules({{0x01, "C:\\DATA"}, {0x00, "C:\\DATA"}}), AreaForm::Library));
    EXPECT_TRUE(driver::matchRules(path, areaWithRules({{0x00, "C:\\DATA"}, {0x01, "C:\\DATA"}}), AreaForm::Library));
}

// The result is a match length, with 0 for no match, so it can be tested as true or false. For
// A?.TXT the '?' takes the B of AB.TXT and nothing in A.TXT; in ABC.TXT the C is left over before
// the dot.
TEST(RuleMatching, QuestionMarkTakesOneCharacterOrNoneBeforeTheDot) {
    const driver::RuleEntry entry{0x01, "C:\\D\\A?.TXT"};
    EXPECT_TRUE(driver::matchRuleEntry("C:\\D\\AB.TXT", entry));
    EXPECT_TRUE(driver::matchRuleEntry("C:\\D\\A.TXT", entry));
    EXPECT_FALSE(driver::matchRuleEntry("C:\\D\\ABC.TXT", entry));
}

TEST(RuleMatching, MatchLengthCountsComparisonsUpToThePatternsEnd) {
    // "C:\DATA" meets "C:\DATA\R...": seven equal characters, then the
    // pattern's end against '\'.
    EXPECT_EQ(driver::matchRuleEntry("C:\\DATA\\R.TXT", {0x01, "C:\\DATA"}), 8U);
    // A full match counts the comparison of both terminators.
    EXPECT_EQ(driver::matchRuleEntry("C:\\A", {0x01, "C:\\A"}), 5U);
}

TEST(NamePart, FollowsTheLastSeparator) {
    EXPECT_EQ(driver::namePartOffset("C:\\DATA\\A.TXT"), 8U);
    EXPECT_EQ(driver::namePartOffset("*.SEC"), 0U);
    EXPECT_EQ(driver::namePartOffset("\\SEC"), 0U);  // a leading '\' does not separate
    EXPECT_EQ(driver::namePartOffset("C:"), 2U);     // ends with ':': empty name part
    EXPECT_EQ(driver::namePartOffset("C:\\TMP\\"), 7U);
}

}  // namespace
