// Which opens of a mount may use the page cache: never two views of one
// file at once, and the paths by which the mount drops a file's cache follow
// renames.

#include "platform/fuse/CacheNotices.h"
#include "platform/fuse/CachedOpens.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace {

using platform::fuse_backing::CachedOpens;
using Admission = CachedOpens::Admission;
using View = CachedOpens::View;

// A file is known by device and inode; the two here share the device, so the inode alone has to
// keep them apart.
constexpr CachedOpens::FileId kFile{1, 100};
constexpr CachedOpens::FileId kOtherFile{1, 101};
// Releasing 4000 seconds after the last change leaves no doubt that the times seen at the release
// belong to the final content.
constexpr timespec kLongAfter{5000, 0};  // the file's times lie at 1000 s

// The file `id` as stat describes it.
struct stat fileStat(const CachedOpens::FileId& id, off_t size = 100, long changedNanoseconds = 5) {
    struct stat st {};
    st.st_dev = id.device;
    st.st_ino = id.inode;
    st.st_size = size;
    st.st_nlink = 1;
    // Modification and change time move together, and a difference of one nanosecond is enough to
    // make another version.
    st.st_mtim = {1000, changedNanoseconds};
    st.st_ctim = {1000, changedNanoseconds};
    return st;
}

TEST(CachedOpens, TheFirstOpenOfAViewDropsTheCacheAndTheNextKeepIt) {
    CachedOpens opens;
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::First);
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::Joined);
    // Opens are counted for each file, so the second file starts afresh although the first is
    // still open.
    EXPECT_EQ(opens.admit(fileStat(kOtherFile), View::Served, "/b"), Admission::First);
}

TEST(CachedOpens, AnOpenOfTheOtherViewIsRefusedUntilTheLastOfTheFirstHasEnded) {
    CachedOpens opens;
    ASSERT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::First);
    ASSERT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::Joined);
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Stored, "/a"), Admission::Refused);
    // The stat is null here, so the release passes no version of the file that a later open could
    // be compared with.
    opens.release(kFile, View::Served, nullptr, kLongAfter);
    // Two opens were admitted, so one release is not enough: the other view stays refused until
    // the count reaches zero.
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Stored, "/a"), Admission::Refused);
    opens.release(kFile, View::Served, nullptr, kLongAfter);
    // An empty path means that no cached open of the file is left.
    EXPECT_EQ(opens.cachedPath(kFile), "");
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Stored, "/a"), Admission::First);
    EXPECT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::Refused);
}

TEST(CachedOpens, ARefusedOpenLeavesNothingToRelease) {
    CachedOpens opens;
    ASSERT_EQ(opens.admit(fileStat(kFile), View::Stored, "/a"), Admission::First);
    ASSERT_EQ(opens.admit(fileStat(kFile), View::Served, "/a"), Admission::Refused);
    // A release of a view that holds nothing changes nothing.
    opens.release(kFile, View::Served, nullptr, kLongAfter);
    // The refused open was never counted, so releasing it must not use up the Stored open, which
    // still holds the path.
    EXPECT_EQ(opens.cachedPath(kFile), "/a");
    opens.release(kFile, View::Stored, nullptr, kLongAfter);
    EXPECT_TRUE(opens.cachedPaths().empty());
}

// After the last open of a view, the next first open keeps the cache only
// for the same version in the same view, with nothing between.
struct KeptCase {
    const char* name;
    // What happens between the last release and the next open. A plain function pointer will do,
    // as the lambdas below capture nothing.
    void (*between)(CachedOpens&);
    View nextView;
    off_t nextSize;
    long nextChanged;
    // Time of the release, to be compared with the file's times, which lie at 1000 seconds.
    timespec releasedAt;
    Admission expected;
};

class CachedOpensKept : public testing::TestWithParam<KeptCase> {};

TEST_P(CachedOpensKept, NextFirstOpen) {
    const KeptCase& c = GetParam();
    CachedOpens opens;
    const struct stat st = fileStat(kFile);
    ASSERT_EQ(opens.admit(st, View::Served, "/a"), Admission::First);
    // The release hands over the file's stat, which is the version the next open is measured
    // against.
    opens.release(kFile, View::Served, &st, c.releasedAt);
    c.between(opens);
    EXPECT_EQ(opens.admit(fileStat(kFile, c.nextSize, c.nextChanged), c.nextView, "/a"), c.expected);
}

// FirstKept is expected only where view, size and times all match. Resized changes 100 to 140
// bytes with equal times, and Touched changes 5 to 6 nanoseconds with equal size.
// ReleasedWithinATick releases about 50 ms after the change: file times advance in coarse steps,
// so a further write could still carry the same time, and equal times prove nothing.
INSTANTIATE_TEST_SUITE_P(
    Versions, CachedOpensKept,
    testing::Values(
        KeptCase{"Unchanged", [](CachedOpens&) {}, View::Served, 100, 5, kLongAfter, Admission::FirstKept},
        KeptCase{"OtherView", [](CachedOpens&) {}, View::Stored, 100, 5, kLongAfter, Admission::First},
        KeptCase{"Resized", [](CachedOpens&) {}, View::Served, 140, 5, kLongAfter, Admission::First},
        KeptCase{"Touched", [](CachedOpens&) {}, View::Served, 100, 6, kLongAfter, Admission::First},
        KeptCase{"ReleasedWithinATick", [](CachedOpens&) {}, View::Served, 100, 5, timespec{1000, 50'000'000},
                 Admission::First},
        KeptCase{"ChangedBeside", [](CachedOpens& o) { o.forget(kFile); }, View::Served, 100, 5, kLongAfter,
                 Admission::First},
        KeptCase{"ViewChanged", [](CachedOpens& o) { o.forgetAll(); }, View::Served, 100, 5, kLongAfter,
                 Admission::First},
        KeptCase{"UncachedOpenBetween",
                 [](CachedOpens& o) {
                     // An uncached open counts against the cache even if it has already ended by
                     // the next cached open.
                     o.beginUncached(kFile);
                     o.endUncached(kFile);
                 },
                 View::Served, 100, 5, kLongAfter, Admission::First},
        KeptCase{"UncachedOpenStillThere", [](CachedOpens& o) { o.beginUncached(kFile); }, View::Served, 100, 5,
                 kLongAfter, Admission::First}),
    testsupport::caseName);

TEST(CachedOpens, ALastCachedOpenBesideAnUncachedOneKeepsNothing) {
    CachedOpens opens;
    const struct stat st = fileStat(kFile);
    // The uncached open begins before the cached one and ends after its release, so it spans the
    // moment at which the version would be remembered. The stat and the late release would
    // otherwise be enough to keep the cache.
    opens.beginUncached(kFile);
    ASSERT_EQ(opens.admit(st, View::Served, "/a"), Admission::First);
    opens.release(kFile, View::Served, &st, kLongAfter);
    opens.endUncached(kFile);
    EXPECT_EQ(opens.admit(st, View::Served, "/a"), Admission::First);
    EXPECT_EQ(opens.cachedPath(kFile), "/a");
}

struct RenameCase {
    const char* name;
    const char* from;
    const char* to;
    bool exchanged;
    // The path at which the file was opened, and below it the path expected after the rename.
    const char* before;
    const char* after;
};

class CachedOpensRename : public testing::TestWithParam<RenameCase> {};

TEST_P(CachedOpensRename, PathFollows) {
    const RenameCase& c = GetParam();
    CachedOpens opens;
    ASSERT_EQ(opens.admit(fileStat(kFile), View::Served, c.before), Admission::First);
    // The rename reports paths only, so the entry has to be found by its path and not by the
    // file's id.
    opens.renamed(c.from, c.to, c.exchanged);
    EXPECT_EQ(opens.cachedPath(kFile), c.after);
}

// A renamed directory replaces the front of the path, so /d to /e/f turns /d/a.txt into
// /e/f/a.txt. The match must end at a slash or at the end of the path: /d/a is no parent of
// /d/a.txt. In an exchange both names stay in use, so a file at either of them moves to the other.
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
    testsupport::caseName);

// The names by which opens of a file of several names were made: the
// others' of one open, each once, following renames, until the opens end.
TEST(CachedOpens, OtherNamesOfAFileOfSeveralNames) {
    using Names = std::vector<std::string>;
    // The number identifies one open. Opens 2 and 3 share the name /d/b, which shows that names
    // are listed once but held by each open separately.
    CachedOpens opens;
    opens.addName(kFile, 1, "/d/a");
    opens.addName(kFile, 2, "/d/b");
    opens.addName(kFile, 3, "/d/b");
    opens.addName(kFile, 4, "/e/c");
    opens.addName(kOtherFile, 5, "/d/x");
    EXPECT_EQ(opens.otherNames(kFile, 1), (Names{"/d/b", "/e/c"}));
    EXPECT_EQ(opens.otherNames(kFile, 2), (Names{"/d/a", "/e/c"})) << "an open of the same name is no other";
    // The first rename moves a directory and the second a file; the names of opens follow both,
    // just as cached paths do.
    opens.renamed("/e", "/f", false);
    opens.renamed("/d/a", "/d/z", false);
    EXPECT_EQ(opens.otherNames(kFile, 2), (Names{"/d/z", "/f/c"}));
    opens.removeName(kFile, 4);
    // Open 2 still holds /d/b, so removing open 3 does not take the name away.
    opens.removeName(kFile, 3);
    EXPECT_EQ(opens.otherNames(kFile, 1), (Names{"/d/b"}));
    opens.removeName(kFile, 2);
    opens.removeName(kFile, 1);
    EXPECT_TRUE(opens.otherNames(kFile, 1).empty());
    // No open 9 was added, so nothing is left out and the name of open 5 is listed. The removals
    // for the first file have not touched it.
    EXPECT_EQ(opens.otherNames(kOtherFile, 9), (Names{"/d/x"}));
}

// A notice that the kernel holds up never holds up the request thread that
// asked for it, and the end of the mount sets it free.
TEST(CacheNotices, AHeldNoticeHoldsUpItsCallerBoundedlyAndIsSetFreeAtTheEnd) {
    using namespace std::chrono_literals;
    // Declared before the notices object, so that this flag and the counter outlive the callback
    // that refers to them.
    std::atomic<bool> released{false};
    std::atomic<int> sent{0};
    platform::fuse_backing::CacheNotices notices([&](const std::string& path) {
        if (path == "/held")
            while (!released) std::this_thread::sleep_for(1ms);
        // Counted after the wait, so a held notice does not count until it is let go.
        ++sent;
    });
    EXPECT_TRUE(notices.dropAndWait("/a", 5s));
    EXPECT_EQ(sent, 1);
    const auto start = std::chrono::steady_clock::now();
    // The caller asks for 50 ms and gets false while the notice is still stuck. The limit of 2
    // seconds below is wide so that a loaded machine does not fail the test.
    EXPECT_FALSE(notices.dropAndWait("/held", 50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // This one queues behind the held notice, and drop returns without waiting for it.
    notices.drop("/b");
    bool unblocked = false;
    // stop has to call the given function while the notice is still held: it sets the flag that
    // lets the stuck callback return.
    notices.stop([&] {
        unblocked = true;
        released = true;
    });
    EXPECT_TRUE(unblocked);
    // The two are /a and /held, which finishes once released; sending /b as well would make it 3.
    EXPECT_EQ(sent, 2) << "notices queued behind the held one are not sent at the end";
}

}  // namespace
