// Which opens of a mount may use the page cache: never two views of one
// file at once, and the paths by which the mount drops a file's cache follow
// renames.

#include "platform/fuse/CachedOpens.h"

#include <gtest/gtest.h>


namespace {

using platform::fuse_backing::CachedOpens;
using Admission = CachedOpens::Admission;
using View = CachedOpens::View;

constexpr CachedOpens::FileId kFile{1, 100};
constexpr CachedOpens::FileId kOtherFile{1, 101};

TEST(CachedOpens, TheFirstOpenOfAViewDropsTheCacheAndTheNextKeepIt) {
    CachedOpens opens;
    EXPECT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::First);
    EXPECT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::Joined);
    EXPECT_EQ(opens.admit(kOtherFile, View::Served, "/b"), Admission::First);
}

TEST(CachedOpens, AnOpenOfTheOtherViewIsRefusedUntilTheLastOfTheFirstHasEnded) {
    CachedOpens opens;
    ASSERT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::First);
    ASSERT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::Joined);
    EXPECT_EQ(opens.admit(kFile, View::Stored, "/a"), Admission::Refused);
    opens.release(kFile, View::Served);
    EXPECT_EQ(opens.admit(kFile, View::Stored, "/a"), Admission::Refused);
    opens.release(kFile, View::Served);
    EXPECT_EQ(opens.cachedPath(kFile), "");
    EXPECT_EQ(opens.admit(kFile, View::Stored, "/a"), Admission::First);
    EXPECT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::Refused);
}

TEST(CachedOpens, ARefusedOpenLeavesNothingToRelease) {
    CachedOpens opens;
    ASSERT_EQ(opens.admit(kFile, View::Stored, "/a"), Admission::First);
    ASSERT_EQ(opens.admit(kFile, View::Served, "/a"), Admission::Refused);
    // A release of a view that holds nothing changes nothing.
    opens.release(kFile, View::Served);
    EXPECT_EQ(opens.cachedPath(kFile), "/a");
    opens.release(kFile, View::Stored);
    EXPECT_TRUE(opens.cachedPaths().empty());
}

struct RenameCase {
    const char* name;
    const char* from;
    const char* to;
    bool exchanged;
    const char* before;
    const char* after;
};

class CachedOpensRename : public testing::TestWithParam<RenameCase> {};

TEST_P(CachedOpensRename, PathFollows) {
    const RenameCase& c = GetParam();
    CachedOpens opens;
    ASSERT_EQ(opens.admit(kFile, View::Served, c.before), Admission::First);
    opens.renamed(c.from, c.to, c.exchanged);
    EXPECT_EQ(opens.cachedPath(kFile), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Renames, CachedOpensRename,
    testing::Values(RenameCase{"TheFileItself", "/d/a.txt", "/d/b.txt", false, "/d/a.txt", "/d/b.txt"},
                    RenameCase{"ItsDirectory", "/d", "/e/f", false, "/d/a.txt", "/e/f/a.txt"},
                    RenameCase{"ANameThatOnlyBeginsAlike", "/d/a", "/d/z", false, "/d/a.txt", "/d/a.txt"},
                    RenameCase{"AnotherFile", "/d/x.txt", "/d/y.txt", false, "/d/a.txt", "/d/a.txt"},
                    RenameCase{"ExchangedFromIt", "/d/a.txt", "/d/b.txt", true, "/d/a.txt", "/d/b.txt"},
                    RenameCase{"ExchangedIntoIt", "/d/b.txt", "/d/a.txt", true, "/d/a.txt", "/d/b.txt"},
                    RenameCase{"HiddenWhileOpen", "/d/a.txt", "/d/.fuse_hidden0001", false, "/d/a.txt",
                               "/d/.fuse_hidden0001"}),
    [](const testing::TestParamInfo<RenameCase>& info) { return info.param.name; });

}  // namespace
