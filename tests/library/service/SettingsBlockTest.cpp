/*
 * Checks copySettingsBlock, which copies a settings block of unknown length into a fixed area of
 * 4096 bytes. It has to find the end itself: past 44 bytes of head and a zero-terminated text,
 * then rule by rule to the 0xFF mark. The block's stated size bounds the search, and running into
 * it gives NoRoom, whereas running into the area's end just cuts the copy.
 */
#include "library/service/SettingsBlock.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korveld::service::Area;
using korveld::service::copySettingsBlock;
using korveld::service::CopyResult;

std::vector<std::uint8_t> head(std::uint8_t fill) { return std::vector<std::uint8_t>(44, fill); }

// The string brings its own length, so zeros inside it are appended too.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CopyCase {
    const char* name;
    std::vector<std::uint8_t> source;
    // The size the caller states, which may be less than the source holds.
    std::uint32_t blockSize;
    CopyResult expected;
    std::size_t copiedLength;  // bytes of the source that reach the area (Copied)
};

class SettingsBlockCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(SettingsBlockCopy, CopiesUpToTheEndMarkWithinTheBlock) {
    const CopyCase& c = GetParam();
    std::vector<std::uint8_t> source = c.source;
    source.resize(source.size() + 8, 0xEE);  // what follows the block must not be copied
    Area area;
    // Filled with a value other than zero, so the zeros expected after the copied bytes must have
    // been written by the copy.
    area.fill(0xCC);
    ASSERT_EQ(copySettingsBlock(source.data(), c.blockSize, area), c.expected);
    if (c.expected != CopyResult::Copied) return;
    for (std::size_t i = 0; i < area.size(); ++i) {
        const std::uint8_t want = i < c.copiedLength ? source[i] : 0;
        ASSERT_EQ(area[i], want) << "at byte " << i;
    }
}

// A zero entry byte does not end the list, only 0xFF does: 44 + 5 bytes are copied in
// EntryByteZeroIsCopied.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SettingsBlockCopy,
    testing::Values(
        CopyCase{"ZeroHeadAndOneRule", head(0) + std::string("APP\0\x01R\0\xFF", 8), 4096, CopyResult::Copied, 52},
        CopyCase{"EntryByteZeroIsCopied", head(7) + std::string("\0\0X\0\xFF", 5), 4096, CopyResult::Copied, 49},
        CopyCase{"NoRuleAtAll", head(1) + std::string("\0\xFF", 2), 4096, CopyResult::Copied, 46},
        CopyCase{"FitsExactly", head(1) + std::string("A\0\x01R\0\xFF", 6), 50, CopyResult::Copied, 50},
        CopyCase{"EndMarkDoesNotFit", head(1) + std::string("A\0\x01R\0\xFF", 6), 49, CopyResult::NoRoom, 0},
        CopyCase{"TextUnterminatedInBlock", head(1) + std::string("ABCDEFGH", 8), 50, CopyResult::NoRoom, 0},
        CopyCase{"HeadDoesNotFit", head(1) + std::string("\0\xFF", 2), 43, CopyResult::NoRoom, 0},
        CopyCase{"EmptyBlock", head(1) + std::string("\0\xFF", 2), 0, CopyResult::NoRoom, 0}),
    testsupport::caseName);

TEST(SettingsBlockCopyLarge, BlockLargerThanTheAreaIsCutAtTheAreasEnd) {
    // A rule list that runs past 4096 bytes in a block of 8192: the area holds
    // what the driver reads, its first 4096 bytes, and nothing past them.
    std::vector<std::uint8_t> source = head(2) + std::string("\0", 1);
    while (source.size() < 5000) source = source + std::string("\x01" "C:\\SOME\\PATTERN\0", 17);
    source.push_back(0xFF);
    Area area;
    ASSERT_EQ(copySettingsBlock(source.data(), 8192, area), CopyResult::Copied);
    EXPECT_TRUE(std::equal(area.begin(), area.end(), source.begin()));
}

}  // namespace
