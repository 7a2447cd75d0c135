// The cache of files' first bytes behind stat: an entry answers only for the
// version of the file it was read from, and only settled files are kept.

#include "platform/fuse/HeaderCache.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using platform::fuse_backing::HeaderCache;

constexpr std::int64_t kSecond = 1'000'000'000;

// Quotient and remainder of one count: 1000 * kSecond + 500'000'000 becomes {1000, 500'000'000}. A
// negative count would give a negative tv_nsec, so the callers below keep their sums above zero.
timespec at(std::int64_t nanoseconds) {
    return timespec{static_cast<time_t>(nanoseconds / kSecond), static_cast<long>(nanoseconds % kSecond)};
}

// A file changed at 1000.5 s on a file system with sub-second stamps.
struct stat fileVersion() {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = 42;
    st.st_size = 5040;
    st.st_mtim = at(1000 * kSecond + 500'000'000);
    st.st_ctim = at(1000 * kSecond + 500'000'001);
    return st;
}

// The pattern runs 1, 8, 15 and wraps past 255 (253 is followed by 4). As 7 is odd, no value comes
// twice within 256 places, so bytes that were shifted or left at zero would not compare equal.
std::array<std::uint8_t, HeaderCache::kBytes> headerBytes() {
    std::array<std::uint8_t, HeaderCache::kBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// About 9.5 s after fileVersion() last changed. Tests that are not about settling store at this
// moment, and those that expect an answer need it to lie beyond the settling time.
const timespec kLongAfter = at(1010 * kSecond);

TEST(HeaderCache, SameVersionGetsTheStoredBytesBack) {
    HeaderCache cache;
    const auto bytes = headerBytes();
    cache.store(fileVersion(), bytes.data(), bytes.size(), kLongAfter);
    std::array<std::uint8_t, HeaderCache::kBytes> out{};
    std::size_t got = 0;
    ASSERT_TRUE(cache.find(fileVersion(), out.data(), out.size(), got));
    EXPECT_EQ(got, bytes.size());
    EXPECT_EQ(out, bytes);
}

TEST(HeaderCache, ShortFileKeepsItsLength) {
    HeaderCache cache;
    const auto bytes = headerBytes();
    cache.store(fileVersion(), bytes.data(), 12, kLongAfter);
    std::array<std::uint8_t, HeaderCache::kBytes> out{};
    // Starts at a value that is neither 0 nor 12, so the 12 expected below can only have been
    // written by find().
    std::size_t got = 99;
    ASSERT_TRUE(cache.find(fileVersion(), out.data(), out.size(), got));
    EXPECT_EQ(got, 12U);
}

// One edit to a copy of the stored stat. The lambdas below capture nothing, which is what lets
// them convert to this plain function pointer.
struct Change {
    const char* name;
    void (*apply)(struct stat&);
};

class HeaderCacheVersions : public testing::TestWithParam<Change> {};

TEST_P(HeaderCacheVersions, AnotherVersionOfTheFileIsNotAnswered) {
    HeaderCache cache;
    const auto bytes = headerBytes();
    cache.store(fileVersion(), bytes.data(), bytes.size(), kLongAfter);
    struct stat changed = fileVersion();
    GetParam().apply(changed);
    std::array<std::uint8_t, HeaderCache::kBytes> out{};
    std::size_t got = 0;
    EXPECT_FALSE(cache.find(changed, out.data(), out.size(), got));
}

// Each case alters one field and leaves the rest as stored, so a hit would show that this field is
// not compared. The modification time moves backwards: a check that only looked for newer stamps
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Changes, HeaderCacheVersions,
    testing::Values(Change{"OtherSize", [](struct stat& st) { st.st_size += 1; }},
                    Change{"LaterChangeTime", [](struct stat& st) { st.st_ctim.tv_nsec += 1; }},
                    Change{"OtherModificationTime", [](struct stat& st) { st.st_mtim.tv_sec -= 1; }},
                    Change{"OtherInode", [](struct stat& st) { st.st_ino += 1; }},
                    Change{"OtherDevice", [](struct stat& st) { st.st_dev += 1; }}),
    testsupport::caseName);

struct Settling {
    const char* name;
    bool wholeSecondStamps;
    std::int64_t readAfter;  // nanoseconds after the file's change
    bool kept;
};

class HeaderCacheSettling : public testing::TestWithParam<Settling> {};

// A file that may still change within the same tick of its time stamps would
// keep the same version while its first bytes change: it is not kept.
TEST_P(HeaderCacheSettling, OnlyFilesChangedLongEnoughAgoAreKept) {
    const Settling& c = GetParam();
    struct stat st = fileVersion();
    // Clearing both nanosecond parts imitates a file system that stamps in whole seconds. It has
    // to come before `changed` is computed, so that the delay counts from 1000 s and not from
    // 1000.500000001 s.
    if (c.wholeSecondStamps) {
        st.st_mtim.tv_nsec = 0;
        st.st_ctim.tv_nsec = 0;
    }
    const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
    HeaderCache cache;
    const auto bytes = headerBytes();
    cache.store(st, bytes.data(), bytes.size(), at(changed + c.readAfter));
    std::array<std::uint8_t, HeaderCache::kBytes> out{};
    std::size_t got = 0;
    // The same stat is stored and looked up, so a miss cannot come from a differing version, only
    // from the time of the read.
    EXPECT_EQ(cache.find(st, out.data(), out.size(), got), c.kept);
}

// The second and third cases share one delay and differ only in their stamps, so the shorter limit
// must not serve for whole seconds. In the last case the read comes one second before the change,
// and that negative age must not pass for settled.
INSTANTIATE_TEST_SUITE_P(
    Stamps, HeaderCacheSettling,
    testing::Values(Settling{"FineJustChanged", false, 1'000'000, false},
                    Settling{"FineSettled", false, HeaderCache::kSettledFineNanoseconds + 1, true},
                    Settling{"WholeSecondsAfterAFineDelay", true, HeaderCache::kSettledFineNanoseconds + 1, false},
                    Settling{"WholeSecondsSettled", true, HeaderCache::kSettledCoarseNanoseconds + 1, true},
                    Settling{"ChangedInTheFuture", false, -kSecond, false}),
    testsupport::caseName);

TEST(HeaderCache, ForgetsEverythingWhenFull) {
    HeaderCache cache;
    const auto bytes = headerBytes();
    struct stat st = fileVersion();
    // Runs kMaxEntries + 1 times with a new inode each time, so the last store comes to a cache
    // that has already been offered its full number. Afterwards `st` still describes that last
    // file, which is the one looked up below.
    for (std::size_t i = 0; i <= HeaderCache::kMaxEntries; ++i) {
        st.st_ino = static_cast<ino_t>(1000 + i);
        cache.store(st, bytes.data(), bytes.size(), kLongAfter);
    }
    EXPECT_LE(cache.size(), HeaderCache::kMaxEntries);
    std::array<std::uint8_t, HeaderCache::kBytes> out{};
    std::size_t got = 0;
    EXPECT_TRUE(cache.find(st, out.data(), out.size(), got)) << "the newest entry is kept";
}

}  // namespace
