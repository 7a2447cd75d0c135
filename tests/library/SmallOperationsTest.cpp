// The check value, the positional byte transforms and the library frame.

#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"

#include <array>
#include <cstring>

namespace {

using librarytest::LibraryFiles;
using testsupport::Bytes;
using testsupport::patternBytes;

// Checks the library's C interface for its check value, the positional byte transform, the frame
// call and null arguments. A check-value test writes a file, then compares what CALCULATE_CRC
// stored with fixed bytes, with a second file or with the totals in Sums; those totals run on, so
// two ranges added to one object count shared bytes twice. The positional tests use rotl1 as the
// last step of their model of encoding: XOR with a mask taken from the position, then a left turn
// by one bit. Each test builds its own files and buffers, so no test depends on another having
// run.
struct Sums {
    std::uint16_t sum = 0;
    std::uint8_t x = 0;
    void add(const Bytes& b, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            sum = static_cast<std::uint16_t>(sum + b[i]);
            x ^= b[i];
        }
    }
};

// LibraryFiles already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class CheckValueOfFile : public LibraryFiles, public testing::WithParamInterface<std::size_t> {};

// The first 4096 bytes and the last 4096 bytes, overlapping or not.
TEST_P(CheckValueOfFile, SumsFirstAndLastPortion) {
    const std::size_t size = GetParam();
    const Bytes bytes = patternBytes(size, 21);
    const std::string file = make("f", bytes);
    Sums expected;
    // Up to 4096 bytes both portions would be the same bytes, yet they count only once. From 4097
    // on there are two passes: at that size the second starts at 1, so bytes 1 to 4095 count
    // twice.
    if (size <= 4096) {
        expected.add(bytes, 0, size);
    } else {
        expected.add(bytes, 0, 4096);
        expected.add(bytes, size - 4096, size);
    }
    // One byte more than the result needs, filled with a marker, so that a write past the fourth
    // byte shows.
    std::uint8_t crc[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(CALCULATE_CRC(file.c_str(), crc), 0);
    // The 16-bit sum is stored low byte first, then the XOR of the same bytes, then a zero.
    EXPECT_EQ(crc[0], expected.sum & 0xFF);
    EXPECT_EQ(crc[1], expected.sum >> 8);
    EXPECT_EQ(crc[2], expected.x);
    EXPECT_EQ(crc[3], 0);
    EXPECT_EQ(crc[4], 0xAA) << "exactly four bytes are written";
}

// The sizes sit around the borders: 8191 makes the portions share one byte, 8192 makes them meet
// exactly, and 10000 leaves 1808 bytes between them uncounted.
INSTANTIATE_TEST_SUITE_P(Sizes, CheckValueOfFile, testing::Values(1, 4095, 4096, 4097, 5000, 8191, 8192, 10000, 100000),
                         testsupport::numberedName("Size"));

TEST_F(LibraryFiles, CheckValueOfOneByte) {
    const std::string file = make("f", Bytes{0x9C});
    std::uint8_t crc[4] = {1, 1, 1, 1};
    ASSERT_EQ(CALCULATE_CRC(file.c_str(), crc), 0);
    EXPECT_EQ(Bytes(crc, crc + 4), (Bytes{0x9C, 0x00, 0x9C, 0x00}));
}

TEST_F(LibraryFiles, CheckValueCountsOverlapTwiceAndSkipsTheMiddle) {
    // 5000 bytes: bytes 904 to 4095 count twice. All ones make it visible.
    const std::string overlap = make("o", Bytes(5000, 1));
    std::uint8_t crc[4];
    ASSERT_EQ(CALCULATE_CRC(overlap.c_str(), crc), 0);
    // Two portions of 4096 ones give 8192, or 0x2000, stored as 0x00 and 0x20. Counting each byte
    // once would give 5000.
    EXPECT_EQ(crc[0] | crc[1] << 8, 8192);
    // 100000 bytes: a byte in the middle does not count.
    Bytes big = patternBytes(100000, 22);
    const std::string a = make("a", big);
    // Index 50000 lies between the portions, which end before 4096 and start at 95904. If it were
    // counted, the flip would change the XOR byte.
    big[50000] ^= 0xFF;
    const std::string b = make("b", big);
    std::uint8_t ca[4];
    std::uint8_t cb[4];
    ASSERT_EQ(CALCULATE_CRC(a.c_str(), ca), 0);
    ASSERT_EQ(CALCULATE_CRC(b.c_str(), cb), 0);
    EXPECT_EQ(Bytes(ca, ca + 4), Bytes(cb, cb + 4));
}

TEST_F(LibraryFiles, CheckValueFailureLeavesOutputAlone) {
    const std::string empty = make("e", {});
    std::uint8_t crc[4] = {7, 7, 7, 7};
    // An empty file is a failure, not a sum of zero, and gives the same result as a missing one.
    EXPECT_EQ(CALCULATE_CRC(empty.c_str(), crc), 1);
    EXPECT_EQ(CALCULATE_CRC(path("missing").c_str(), crc), 1);
    EXPECT_EQ(Bytes(crc, crc + 4), (Bytes{7, 7, 7, 7}));
}

// The shifts work on int, so the cast is what drops bit 8: 0x80 becomes 0x100 | 0x01 and ends as
// 0x01.
std::uint8_t rotl1(std::uint8_t b) { return static_cast<std::uint8_t>(b << 1 | b >> 7); }

struct PositionalCase {
    const char* name;
    std::int16_t offset;
    std::uint8_t mask;  // m of the first byte
};

class Positional : public testing::TestWithParam<PositionalCase> {};

TEST_P(Positional, FirstByteUsesItsMaskAndDecodeRestores) {
    const auto& c = GetParam();
    for (const std::uint8_t b : std::to_array<std::uint8_t>({0x00, 0x01, 0x80, 0xA5, 0xFF})) {
        std::uint8_t buffer[1] = {b};
        ENC_DFILE(buffer, 1, c.offset);
        EXPECT_EQ(buffer[0], rotl1(static_cast<std::uint8_t>(b ^ c.mask))) << int(b);
        DEC_DFILE(buffer, 1, c.offset);
        EXPECT_EQ(buffer[0], b);
    }
}

// The masks are the signed remainder of the offset by 255, cut to a byte. 256 leaves 1, -1 stays
// -1 and becomes 0xFF, and -32768 leaves -128, which is 0x80.
INSTANTIATE_TEST_SUITE_P(Offsets, Positional,
                         testing::Values(PositionalCase{"Zero", 0, 0}, PositionalCase{"At255", 255, 0},
                                         PositionalCase{"At510", 510, 0}, PositionalCase{"At256", 256, 1},
                                         PositionalCase{"At254", 254, 254}, PositionalCase{"MinusOne", -1, 0xFF},
                                         PositionalCase{"Lowest", -32768, 0x80}, PositionalCase{"Highest", 32767, 127}),
                         testsupport::caseName);

TEST(PositionalTransform, PositionWrapsFrom32767ToMinus32768) {
    std::uint8_t buffer[2] = {0, 0};
    ENC_DFILE(buffer, 2, 32767);
    // A zero input byte makes the output the turned mask alone: 32767 % 255 is 127, which turns
    // into 254.
    EXPECT_EQ(buffer[0], rotl1(32767 % 255));
    EXPECT_EQ(buffer[1], rotl1(0x80));
}

TEST(PositionalTransform, PartsWithTheirOwnOffsetsEqualOneCall) {
    Bytes whole = patternBytes(1000, 23);
    const Bytes plain = whole;
    Bytes parts = whole;
    ENC_DFILE(whole.data(), 1000, 100);
    ENC_DFILE(parts.data(), 300, 100);
    // The second part starts at 100 + 300 = 400. The mask follows from the position alone, so
    // nothing has to be carried over from the first call.
    ENC_DFILE(parts.data() + 300, 700, 400);
    EXPECT_EQ(parts, whole);
    DEC_DFILE(whole.data(), 1000, 100);
    EXPECT_EQ(whole, plain);
}

TEST(PositionalTransform, ZeroOrNegativeLengthChangesNothing) {
    Bytes buffer = patternBytes(16, 24);
    const Bytes before = buffer;
    // Read as unsigned, -1 would be 65535 and run far past the 16 bytes, so the length has to be
    // treated as signed.
    for (const std::int16_t n : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
        ENC_DFILE(buffer.data(), n, 5);
        DEC_DFILE(buffer.data(), n, 5);
    }
    EXPECT_EQ(buffer, before);
}

TEST(LibraryFrame, WepReturnsOne) {
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(WEP(-1), 1);
}

TEST(NullArguments, AreRefusedWithoutACrash) {
    const std::uint8_t level = 0;
    const std::uint16_t size = 10;
    const std::int16_t key = 1;
    EXPECT_EQ(CONVERT_TO_WORD(nullptr), 0);
    // These three calls have no result to compare; getting past them is the check.
    ENCRYPT_DECRYPT(nullptr, &size, &key, &level);
    ENC_DFILE(nullptr, 10, 0);
    DEC_DFILE(nullptr, 10, 0);
    EXPECT_EQ(ADDHEADER("x", nullptr, &level, nullptr, 1), 2);
    EXPECT_EQ(GETFILEKEY("x", nullptr), 2);
    EXPECT_EQ(GET_FILE_KEY_VALUE("x", nullptr), 2);
    EXPECT_EQ(GET_FILE_SUBKEY("x", nullptr), 2);
    EXPECT_EQ(ENCRYPTION_BY_WORD("x", 1, nullptr), 2);
    EXPECT_EQ(ENCRYPTION("x", nullptr, &level), 2);
    EXPECT_EQ(BF_ENCRYPTION("x", nullptr, 0, 1), 2);
    EXPECT_EQ(CALCULATE_CRC("x", nullptr), 1);
}

}  // namespace
