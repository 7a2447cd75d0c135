// The wipe of secrets: every byte of the range is zero afterwards, and not
// one byte beside it is touched.

#include "platform/Wipe.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

struct WipeCase {
    const char* name;
    std::size_t offset;  // where the range starts in a larger buffer
    std::size_t size;
};

void PrintTo(const WipeCase& c, std::ostream* out) { *out << c.name; }

class WipeMemory : public testing::TestWithParam<WipeCase> {};

TEST_P(WipeMemory, ZeroesTheRangeAndNothingBeside) {
    const WipeCase& c = GetParam();
    constexpr std::uint8_t kFill = 0xA5;
    std::vector<std::uint8_t> buffer(c.offset + c.size + 64, kFill);
    platform::wipeMemory(buffer.data() + c.offset, c.size);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i >= c.offset && i < c.offset + c.size;
        ASSERT_EQ(buffer[i], inside ? 0 : kFill) << "byte " << i << (inside ? " inside" : " outside") << " the range";
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, WipeMemory,
                         testing::Values(WipeCase{"Nothing", 5, 0}, WipeCase{"OneByte", 3, 1},
                                         WipeCase{"UnalignedOdd", 1, 13}, WipeCase{"AKeyBuffer", 0, 56},
                                         WipeCase{"BlowfishTables", 8, 4168}, WipeCase{"ManyPages", 7, 70001}),
                         testsupport::caseName);

TEST(WipeMemoryOfNothing, ANullRangeOfNoBytesIsFine) { platform::wipeMemory(nullptr, 0); }

}  // namespace
