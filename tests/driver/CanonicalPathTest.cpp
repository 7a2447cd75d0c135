/*
 * Turns file requests into full drive-letter or network paths and compares the results byte for
 * byte. Tests parse a mount path, hang it on a request through a small helper and ask for the path
 * under a drive number. A table of redirected drives can replace the letter, and a short-name
 * query can rewrite the directory. The table is also tested alone, for which entries it takes and
 * keeps.
 */
#include <gtest/gtest.h>

#include "driver/CanonicalPath.h"
#include "tests/support/CaseName.h"

namespace {

using platform::FileRequest;
using platform::ParsedPath;

// The request holds only a pointer, so the caller's path must outlive this call.
std::optional<std::string> canonical(const ParsedPath& path, std::uint8_t drive,
                                     const driver::DriveTargets& targets = {},
                                     driver::ShortNameQuery* shortNames = nullptr) {
    FileRequest request;
    request.parsedPath = &path;
    return driver::buildCanonicalPath(request, drive, targets, shortNames);
}

struct PathCase {
    const char* name;
    const char* mountPath;
    // Counts from 1 for A, so 3 gives C: and 26 gives Z:.
    std::uint8_t drive;
    const char* expected;
};

class CanonicalPathForm : public testing::TestWithParam<PathCase> {};

TEST_P(CanonicalPathForm, KeepsTheOldForm) {
    const ParsedPath path = ParsedPath::fromMountPath(GetParam().mountPath);
    EXPECT_EQ(canonical(path, GetParam().drive), std::optional<std::string>(GetParam().expected));
}

// Without short names the directory is upper-cased and a file below the
// root keeps its own name as given (the rules upper-case it later); a file
// in the root is upper-cased whole.
INSTANTIATE_TEST_SUITE_P(
    Linux, CanonicalPathForm,
    testing::Values(PathCase{"Root", "/", 3, "C:\\"}, PathCase{"FileInRoot", "/rwtktgd.691", 3, "C:\\RWTKTGD.691"},
                    PathCase{"FileBelow", "/data/Report.txt", 3, "C:\\DATA\\Report.txt"},
                    PathCase{"OtherLetter", "/Docs/a.doc", 4, "D:\\DOCS\\a.doc"},
                    PathCase{"Deep", "a/b/c/D.e", 26, "Z:\\A\\B\\C\\D.e"},
                    PathCase{"NonAsciiBytesKept", "/d\xc3\xa9j\xc3\xa0/x", 3, "C:\\D\xc3\xa9J\xc3\xa0\\x"}),
    testsupport::caseName);

TEST(CanonicalPath, FailsWithoutAPathOrALetter) {
    FileRequest request;
    // Drive 3 is valid, so the refusal comes from the request, which has neither a parsed path nor
    // a raw name.
    EXPECT_FALSE(driver::buildCanonicalPath(request, 3, {}, nullptr));
    const ParsedPath path = ParsedPath::fromMountPath("/a");
    // 0 and 27 lie just outside the range 1 to 26.
    EXPECT_FALSE(canonical(path, 0));
    EXPECT_FALSE(canonical(path, 27));
}

TEST(CanonicalPath, LongPathsAreNotCut) {
    const std::string deep = std::string(200, 'd') + "/" + std::string(150, 'e') + "/file.txt";
    const ParsedPath path = ParsedPath::fromMountPath(deep);
    const std::optional<std::string> result = canonical(path, 3);
    ASSERT_TRUE(result);
    // Three for the drive and its separator, two directories with a separator after each and eight
    // for the file name make 363.
    EXPECT_EQ(result->size(), 3 + 200 + 1 + 150 + 1 + 8U);
    EXPECT_EQ(result->substr(result->size() - 9), "\\file.txt");
}

TEST(CanonicalPath, NetworkNameIsTakenAsGiven) {
    FileRequest request;
    // No parsed path is set, so the raw name is used; its file name keeps its case.
    request.unparsedName = "\\\\server\\share\\a.txt";
    EXPECT_EQ(driver::buildCanonicalPath(request, driver::kNetworkDrive, {}, nullptr),
              std::optional<std::string>("\\\\SERVER\\SHARE\\a.txt"));
}

TEST(CanonicalPath, RedirectedDriveIsReplacedByItsTarget) {
    driver::DriveTargets targets;
    // Drive 7 is G. The target takes the place of "G:" and the rest of the path follows.
    targets.record(1, 7, "\\\\SERVER\\SHARE");
    const ParsedPath path = ParsedPath::fromMountPath("/A/B.TXT");
    EXPECT_EQ(canonical(path, 7, targets), std::optional<std::string>("\\\\SERVER\\SHARE\\A\\B.TXT"));
}

TEST(DriveTargets, RecordsOnlyRedirectionsThatFit) {
    driver::DriveTargets targets;
    targets.record(2, 7, "\\\\IGNORED");  // another kind
    targets.record(1, 0, "\\\\NO");       // no such drive
    targets.record(1, 27, "\\\\NO");
    EXPECT_FALSE(targets.targetOf('G'));
    targets.record(1, 7, "\\\\FIRST");
    targets.record(1, 7, std::string(260, 'X'));  // too long: the old entry stays
    EXPECT_EQ(targets.targetOf('G'), std::optional<std::string>("\\\\FIRST"));
    targets.record(1, 7, "\\\\SECOND");
    EXPECT_EQ(targets.targetOf('G'), std::optional<std::string>("\\\\SECOND"));
}

// Short names as the old platform gave them: known for existing directories,
// unknown for a file not created yet.
class OldShortNames final : public driver::ShortNameQuery {
public:
    bool toShortForm(std::string& path) override {
        // Only the upper-cased directory is known. The new file's full path finds nothing, so the
        // expected result needs a query for the directory alone.
        if (path == "C:\\LONG DIRECTORY") {
            path = "C:\\LONGDI~1";
            return true;
        }
        return false;
    }
};

TEST(CanonicalPath, NewFileGetsItsDirectorysShortFormAndItsOwnName) {
    OldShortNames shortNames;
    const ParsedPath path = ParsedPath::fromMountPath("/LONG DIRECTORY/New Report.txt");
    EXPECT_EQ(canonical(path, 3, {}, &shortNames), std::optional<std::string>("C:\\LONGDI~1\\New Report.txt"));
}

}  // namespace
