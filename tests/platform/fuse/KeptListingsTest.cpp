// Which directories count as listed a moment ago: only the version that was
// listed, only for a moment, and only when it had settled before.

#include "platform/fuse/KeptListings.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

using platform::fuse_backing::KeptListings;
using namespace std::chrono_literals;

struct stat directory(long changedNanoseconds) {
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = 7;
    st.st_size = 4096;
    st.st_mtim = {1000, changedNanoseconds};
    st.st_ctim = {1000, changedNanoseconds};
    return st;
}

const timespec kWallLater{1002, 0};  // two seconds after the change: settled

// `change` edits the stat after the listing was recorded; `after` is the age of the listing when
// it is asked about.
struct ListingCase {
    const char* name;
    void (*change)(struct stat&);
    KeptListings::Clock::duration after;
    bool counts;
};

class KeptListingsCase : public testing::TestWithParam<ListingCase> {};

TEST_P(KeptListingsCase, CountsAsListed) {
    const ListingCase& c = GetParam();
    KeptListings listings(800ms);
    const auto began = KeptListings::Clock::now();
    struct stat st = directory(500);
    // Two clocks are at work: `began` dates the listing for its 800 ms, while the wall time is set
    // against the directory's own stamps. Ages are added to `began` rather than slept through, so
    // the outcome does not hang on the machine's speed.
    listings.listed(st, began, kWallLater);
    c.change(st);
    EXPECT_EQ(listings.mayKeep(st, began + c.after), c.counts);
}

// The first two cases lie on either side of the 800 ms limit with the version unchanged. The
// others stay at 100 ms, well within it, so only the edited field can make them fail to count.
INSTANTIATE_TEST_SUITE_P(
    Versions, KeptListingsCase,
    testing::Values(ListingCase{"SameVersionAtOnce", [](struct stat&) {}, 100ms, true},
                    ListingCase{"SameVersionTooLate", [](struct stat&) {}, 900ms, false},
                    ListingCase{"EntryAddedOrRemoved", [](struct stat& st) { st.st_mtim.tv_nsec += 1; }, 100ms, false},
                    ListingCase{"Renamed", [](struct stat& st) { st.st_ctim.tv_sec += 1; }, 100ms, false},
                    ListingCase{"Grown", [](struct stat& st) { st.st_size += 4096; }, 100ms, false},
                    ListingCase{"AnotherDirectory", [](struct stat& st) { st.st_ino += 1; }, 100ms, false}),
    testsupport::caseName);

TEST(KeptListings, ADirectoryChangedJustBeforeItsListingDoesNotCount) {
    KeptListings listings(800ms);
    const auto began = KeptListings::Clock::now();
    const struct stat st = directory(500);
    listings.listed(st, began, timespec{1000, 50'000'000});  // 50 ms after the change
    // Asked at the very moment of the listing, with the same stat, so neither age nor version can
    // be the reason for the refusal.
    EXPECT_FALSE(listings.mayKeep(st, began));
}

TEST(KeptListings, AListingOfAnUnsettledVersionForgetsTheEarlierOne) {
    KeptListings listings(800ms);
    const auto began = KeptListings::Clock::now();
    const struct stat st = directory(500);
    listings.listed(st, began, kWallLater);
    // Same version, but listed only 100 ns after its change (600 - 500). Had the earlier, settled
    // record survived this call, mayKeep() would still find a matching version of age zero and
    // answer true.
    listings.listed(st, began, timespec{1000, 600});
    EXPECT_FALSE(listings.mayKeep(st, began));
}

}  // namespace
