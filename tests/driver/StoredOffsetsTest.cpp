// The shift between what an application sees of a served file and what is
// stored, around the header's end, a block edge and the 64-bit limit.
#include "driver/StoredOffsets.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace driver;

// The limit cases are formed by subtracting from this value, so the test's own arithmetic cannot
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct PlainCase {
    const char* name;
    std::int64_t plainOffset;
    std::int64_t count;
    bool storable;
    std::int64_t storedOffset;  // when storable
};

class PlainToStored : public testing::TestWithParam<PlainCase> {};

// The last check compares the count with the room left after the stored offset, because adding the
// two could overflow. For RangeEndingAtLimit the stored offset is kMax - 128, which leaves room
// for exactly 128 bytes.
TEST_P(PlainToStored, ShiftsByTheHeaderOnlyWhereTheStoredRangeFits) {
    const PlainCase& c = GetParam();
    EXPECT_EQ(plainRangeIsStorable(c.plainOffset, c.count), c.storable);
    // The shift must not be tried on a refused range: kMax - 39 plus the 40 header bytes would
    // overflow a signed integer.
    if (!c.storable) return;
    EXPECT_EQ(storedOffsetFromPlain(c.plainOffset), c.storedOffset);
    EXPECT_EQ(plainOffsetFromStored(storedOffsetFromPlain(c.plainOffset)), c.plainOffset);
    // The range's end, a stored offset too, fits.
    EXPECT_LE(c.count, kMax - storedOffsetFromPlain(c.plainOffset));
}

// kMax - 40 is the last plain offset that can be stored, as it lands on kMax itself. The count is
// limited in the same way: from offset 0, kMax - 40 bytes fit and one more does not. A negative
// offset or count is refused whatever the other value is.
INSTANTIATE_TEST_SUITE_P(
    Offsets, PlainToStored,
    testing::Values(PlainCase{"Start", 0, 0, true, 40}, PlainCase{"StartWithBytes", 0, 4096, true, 40},
                    PlainCase{"HeaderSize", 40, 0, true, 80}, PlainCase{"BlockEdge", 128, 0, true, 168},
                    PlainCase{"PastBlockEdge", 129, 1, true, 169}, PlainCase{"Negative", -1, 0, false, 0},
                    PlainCase{"MostNegative", std::numeric_limits<std::int64_t>::min(), 0, false, 0},
                    PlainCase{"NegativeCount", 0, -1, false, 0}, PlainCase{"LastStorable", kMax - 40, 0, true, kMax},
                    PlainCase{"OnePastLastStorable", kMax - 39, 0, false, 0},
                    PlainCase{"LimitItself", kMax, 0, false, 0},
                    PlainCase{"RangeEndingAtLimit", kMax - 40 - 128, 128, true, kMax - 128},
                    PlainCase{"RangeOneByteTooLong", kMax - 40 - 128, 129, false, 0},
                    PlainCase{"HugeCountFromStart", 0, kMax - 40, true, 40},
                    PlainCase{"HugeCountOneTooMany", 0, kMax - 39, false, 0}),
    testsupport::caseName);

struct StoredSizeCase {
    const char* name;
    std::int64_t storedSize;
    // No value means that the stored size is too small to hold a header, which is different from a
    // plain size of 0.
    std::optional<std::int64_t> plainSize;
};

class StoredToPlain : public testing::TestWithParam<StoredSizeCase> {};

TEST_P(StoredToPlain, APlainSizeOnlyWhereAHeaderFits) {
    const StoredSizeCase& c = GetParam();
    EXPECT_EQ(plainSizeFromStored(c.storedSize), c.plainSize);
    // Tests whether a size is present, not whether it is nonzero, so HeaderOnly with its plain
    // size of 0 is converted back to 40 as well.
    if (c.plainSize) {
        EXPECT_EQ(storedOffsetFromPlain(*c.plainSize), c.storedSize);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StoredToPlain,
    testing::Values(StoredSizeCase{"Empty", 0, std::nullopt}, StoredSizeCase{"ShorterThanHeader", 39, std::nullopt},
                    StoredSizeCase{"HeaderOnly", 40, 0}, StoredSizeCase{"OneByte", 41, 1},
                    StoredSizeCase{"BlockEdge", 168, 128}, StoredSizeCase{"Negative", -1, std::nullopt},
                    StoredSizeCase{"Limit", kMax, kMax - 40}),
    testsupport::caseName);

// Unlike plainSizeFromStored, this conversion refuses nothing: stored offsets 0 to 39 lie in the
// header and come out as -40 to -1, so a caller can recognise them by the sign.
TEST(StoredToPlainOffset, InsideTheHeaderIsNegative) {
    EXPECT_EQ(plainOffsetFromStored(0), -40);
    EXPECT_EQ(plainOffsetFromStored(39), -1);
    EXPECT_EQ(plainOffsetFromStored(40), 0);
    EXPECT_EQ(plainOffsetFromStored(168), 128);
    EXPECT_EQ(plainOffsetFromStored(kMax), kMax - 40);
}

}  // namespace
