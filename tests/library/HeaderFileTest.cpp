// Adding, removing, classifying and reading the encrypted file header on
// real files.

#include "library/src/HeaderFormat.h"
#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"

#include <cstring>

namespace {

using librarytest::kBlowfishMark;
using librarytest::keyNameField;
using librarytest::kWordMark;
using librarytest::LibraryFiles;
using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;

// The HeaderFormat tests call buildHeader and markOf in memory and fix each field's place; the
// rest go through the C interface on files in a private directory. HeaderRoundTrip joins the two
// by comparing what ADDHEADER wrote with what buildHeader makes. From byte 0 the 40 bytes are 8 of
// magic, 16 of key name, 1 of level, 3 of method mark, 2 of key word, 4 of key check and 6 '0'
// characters.
TEST(HeaderFormat, BuildsFieldsInOrder) {
    std::uint8_t name[16];
    for (int i = 0; i < 16; ++i) {
        name[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const std::uint8_t marks[3] = {'0', '0', '0'};
    // 0xFFF9 is -7 as a signed word: the check bytes are -7 / 3 = -2,
    // -7 / 7 = -1, and 0 for the two larger divisors (truncation toward 0).
    const auto h = korveld::buildHeader(name, 0x35, marks, 0xFFF9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 8), "RwTk3.00");
    EXPECT_EQ(0, std::memcmp(h.data() + 8, name, 16));
    EXPECT_EQ(h[24], 0x35);
    EXPECT_EQ(h[25], '0' + korveld::kFileCrcAddends[0]);
    EXPECT_EQ(h[26], '0' + korveld::kFileCrcAddends[1]);
    EXPECT_EQ(h[27], '0' + korveld::kFileCrcAddends[2]);
    // The word is stored low byte first: 0xFFF9 gives 0xF9, then 0xFF.
    EXPECT_EQ(h[28], 0xF9);
    EXPECT_EQ(h[29], 0xFF);
    EXPECT_EQ(h[30], 0xFE);
    EXPECT_EQ(h[31], 0xFF);
    EXPECT_EQ(h[32], 0x00);
    EXPECT_EQ(h[33], 0x00);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 34), 6), "000000");
}

TEST(HeaderFormat, KeyCheckOfPositiveWord) {
    std::uint8_t name[16] = {};
    const std::uint8_t marks[3] = {'1', '1', '1'};
    const auto h = korveld::buildHeader(name, 0, marks, 1000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 8), "RwTk4.00");
    for (std::size_t i = 0; i < 4; ++i) {
        // Each quotient keeps just its low byte: 1000 / 3 = 333, which is 0x14D, is stored as
        // 0x4D.
        EXPECT_EQ(h[30 + i], static_cast<std::uint8_t>(1000 / korveld::kKeyCheckDivisors[i])) << i;
    }
}

TEST(HeaderFormat, OnlyLeadingOneSelectsBlowfishMagic) {
    std::uint8_t name[16] = {};
    const std::uint8_t other[3] = {'0', '1', '1'};
    // The two later '1' marks don't count: with '0' in front the header still gets the word
    // cipher's magic.
    EXPECT_EQ(korveld::markOf(korveld::buildHeader(name, 0, other, 0).data(), 40), korveld::Mark::WordCipher);
}

struct MarkCase {
    const char* name;
    std::string contents;
    // CHECKMARK's result: 20 for the word cipher's magic, 40 for Blowfish's, 2 for an empty file
    // and 21 for other contents, a file too short for the 8 bytes included.
    int expected;
};

class CheckMark : public LibraryFiles, public testing::WithParamInterface<MarkCase> {};

TEST_P(CheckMark, ClassifiesFirstEightBytes) {
    const std::string file = make("f", testsupport::bytesOf(GetParam().contents));
    EXPECT_EQ(CHECKMARK(file.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Contents, CheckMark,
                         testing::Values(MarkCase{"Empty", "", 2}, MarkCase{"SevenBytesOfMagic", "RwTk3.0", 21},
                                         MarkCase{"WordCipher", "RwTk3.00", 20},
                                         MarkCase{"WordCipherAndMore", "RwTk3.00 body", 20},
                                         MarkCase{"Blowfish", "RwTk4.00\x01\x02", 40},
                                         MarkCase{"OtherVersion", "RwTk5.00xx", 21},
                                         MarkCase{"LowerCase", "rwtk3.00", 21},
                                         MarkCase{"PlainText", "Dear reader,", 21}, MarkCase{"OneByte", "R", 21}),
                         testsupport::caseName);

class HeaderRoundTrip : public LibraryFiles, public testing::WithParamInterface<std::size_t> {};

// Adding the header shifts the body up by 40 bytes. From length 41 on, the body's old and new
// places overlap, so a move in the wrong order would spoil bytes not yet copied; at 39 and 40 they
// don't.
TEST_P(HeaderRoundTrip, AddThenRemoveGivesBackTheFile) {
    const Bytes plain = patternBytes(GetParam(), static_cast<std::uint32_t>(GetParam()));
    const std::string file = make("f", plain);
    const std::uint8_t level = 3;
    ASSERT_EQ(ADDHEADER(file.c_str(), keyNameField("PAYROLL"), &level, kWordMark, 0x1234), 0);
    const Bytes marked = readFile(file);
    ASSERT_EQ(marked.size(), plain.size() + 40);
    std::uint8_t name[16];
    std::memcpy(name, keyNameField("PAYROLL"), 16);
    const std::uint8_t marks[3] = {'0', '0', '0'};
    const auto header = korveld::buildHeader(name, level, marks, 0x1234);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), marked.begin()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), marked.begin() + 40));
    EXPECT_EQ(CHECKMARK(file.c_str()), 20);

    ASSERT_EQ(REMOVEHEADER(file.c_str()), 0);
    EXPECT_EQ(readFile(file), plain);
}

// Lengths at the 10240-byte block edges and at the edges of the chunks that
// the move works in.
INSTANTIATE_TEST_SUITE_P(Lengths, HeaderRoundTrip,
                         testing::Values(1, 39, 40, 41, 10239, 10240, 10241, 3 * 10240, 100 * 10240 - 1, 100 * 10240,
                                         100 * 10240 + 1, 250 * 10240 + 123),
                         testsupport::numberedName("Length"));

TEST_F(LibraryFiles, BlowfishMarkWritesBlowfishMagic) {
    const std::string file = make("f", patternBytes(100, 1));
    const std::uint8_t level = 0;
    ASSERT_EQ(ADDHEADER(file.c_str(), keyNameField("K"), &level, kBlowfishMark, 7), 0);
    EXPECT_EQ(CHECKMARK(file.c_str()), 40);
    EXPECT_EQ(testsupport::readAt(file, 0, 8), testsupport::bytesOf("RwTk4.00"));
}

TEST_F(LibraryFiles, EmptyFileGetsNoHeader) {
    const std::string file = make("f", {});
    const std::uint8_t level = 0;
    // The result is 2 and the length stays 0. A header by itself could not be taken off again,
    // since REMOVEHEADER refuses a file of 40 bytes.
    EXPECT_EQ(ADDHEADER(file.c_str(), keyNameField("K"), &level, kWordMark, 7), 2);
    EXPECT_EQ(testsupport::fileSize(file), 0U);
}

class RemoveHeaderShort : public LibraryFiles, public testing::WithParamInterface<std::size_t> {};

// Forty is the last refused length: 41 bytes, a header and one byte of body, is the shortest file
// that HeaderRoundTrip has REMOVEHEADER accept.
TEST_P(RemoveHeaderShort, FileOfFortyBytesOrFewerIsLeftUnchanged) {
    const Bytes bytes = patternBytes(GetParam(), 5);
    const std::string file = make("f", bytes);
    EXPECT_EQ(REMOVEHEADER(file.c_str()), 2);
    EXPECT_EQ(readFile(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RemoveHeaderShort, testing::Values(0, 1, 39, 40),
                         testsupport::numberedName("Length"));

class KeyValueField : public LibraryFiles, public testing::WithParamInterface<std::uint16_t> {};

// 0x00FF and 0xFF00 would be exchanged if the two bytes were read in the wrong order, and words
// from 0x8001 up are negative in the signed type the interface takes.
TEST_P(KeyValueField, ReadsBackTheWordGiven) {
    const std::string file = make("f", patternBytes(10, 2));
    const std::uint8_t level = 0x0C;
    ASSERT_EQ(ADDHEADER(file.c_str(), keyNameField("K"), &level, kWordMark, static_cast<std::int16_t>(GetParam())), 0);
    std::int16_t word = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(file.c_str(), &word), 0);
    // Compared as unsigned, because 0xFFFF comes back as -1 and would not equal 65535 once both
    // are widened to int.
    EXPECT_EQ(static_cast<std::uint16_t>(word), GetParam());
    std::uint8_t subKey = 0;
    ASSERT_EQ(GET_FILE_SUBKEY(file.c_str(), &subKey), 0);
    EXPECT_EQ(subKey, 0x0C);
}

INSTANTIATE_TEST_SUITE_P(Words, KeyValueField, testing::Values(0x0000, 0x00FF, 0xFF00, 0xFFFF, 0x8001, 0x0156),
                         testsupport::numberedName("Word"));

TEST_F(LibraryFiles, KeyNameComesBackWithTerminator) {
    const std::string file = make("f", patternBytes(64, 3));
    std::uint8_t name[16];
    for (int i = 0; i < 16; ++i) {
        name[i] = static_cast<std::uint8_t>('A' + i);
    }
    const std::uint8_t level = 0;
    ASSERT_EQ(ADDHEADER(file.c_str(), name, &level, kWordMark, 1), 0);
    char out[17];
    // Filled with a nonzero byte so that the terminator at out[16] must come from the call and not
    // from what the buffer held before.
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(GETFILEKEY(file.c_str(), out), 0);
    EXPECT_EQ(0, std::memcmp(out, name, 16));
    EXPECT_EQ(out[16], '\0');
}

TEST_F(LibraryFiles, KeyNameKeepsZeroBytesOfTheField) {
    const std::string file = make("f", patternBytes(64, 3));
    const std::uint8_t level = 0;
    ASSERT_EQ(ADDHEADER(file.c_str(), keyNameField("BOOK"), &level, kWordMark, 1), 0);
    char out[17];
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(GETFILEKEY(file.c_str(), out), 0);
    // Compares all 17 bytes, as a string comparison would stop at the first zero: 8 padded
    // characters, the field's 8 zero bytes and the terminator.
    EXPECT_EQ(0, std::memcmp(out, "BOOK    \0\0\0\0\0\0\0\0\0", 17));
}

TEST_F(LibraryFiles, KeyNameStopsAfterLineFeed) {
    const std::string file = make("f", patternBytes(64, 3));
    std::uint8_t name[16] = {'A', 'B', 'C', '\n', 'D', 'E'};
    const std::uint8_t level = 0;
    ASSERT_EQ(ADDHEADER(file.c_str(), name, &level, kWordMark, 1), 0);
    char out[17];
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(GETFILEKEY(file.c_str(), out), 0);
    // The line feed itself is kept and the terminator follows it at out[4], so D and E are not
    // copied and out[5] still holds the fill.
    EXPECT_EQ(std::string(out), "ABC\n");
    EXPECT_EQ(out[5], 0x55) << "nothing is written past the terminator";
}

// The name field runs from byte 8 to byte 23, so 20 bytes leave 12 of it, and the terminator goes
// right after those. The level at byte 24 and the word at bytes 28 and 29 lie past the end, so
// both reads give 2.
TEST_F(LibraryFiles, TwentyByteFileHasKeyNameButNoOtherField) {
    const Bytes bytes = testsupport::bytesOf("RwTk3.00PAYROLL \x01\x02\x03\x04");
    ASSERT_EQ(bytes.size(), 20U);
    const std::string file = make("f", bytes);
    char out[17];
    ASSERT_EQ(GETFILEKEY(file.c_str(), out), 0);
    EXPECT_EQ(0, std::memcmp(out, bytes.data() + 8, 12));
    EXPECT_EQ(out[12], '\0');
    std::uint8_t subKey = 0;
    std::int16_t word = 0;
    EXPECT_EQ(GET_FILE_SUBKEY(file.c_str(), &subKey), 2);
    EXPECT_EQ(GET_FILE_KEY_VALUE(file.c_str(), &word), 2);
    EXPECT_EQ(readFile(file), bytes);
}

}  // namespace
