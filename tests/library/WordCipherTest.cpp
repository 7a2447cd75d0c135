// The word cipher: key words, the buffer transform of the C interface, and
// the positional mask that the file pass and the driver share.

#include "library/include/korveld.h"
#include "library/src/MaskKernels.h"
#include "library/src/WordCipher.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korveld::applyWordMask;
using korveld::keyWordOf;
using korveld::rotateLeft16;
using Bytes = std::vector<std::uint8_t>;

// The mask as the format states it, one byte at a time: a down-counter of
// 128 .. 1 per 128-byte chunk, XORed with the low byte of the key word
// turned left by the level plus the position.
std::uint8_t modelMask(std::uint64_t p, std::uint16_t keyWord, std::uint8_t level) {
    const auto counter = static_cast<std::uint8_t>(128 - p % 128);
    const std::uint16_t r = rotateLeft16(keyWord, static_cast<unsigned>((level + p) % 16));
    return static_cast<std::uint8_t>(counter ^ (r & 0xFF));
}

Bytes sample(std::size_t n, std::uint8_t randomStart) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(randomStart + i * 37 + (i >> 7));
    }
    return b;
}

void encryptDecrypt(Bytes& buffer, std::uint16_t size, std::uint16_t keyWord, std::uint8_t level) {
    const auto key = static_cast<std::int16_t>(keyWord);
    ENCRYPT_DECRYPT(buffer.data(), &size, &key, &level);
}

struct KeyWordCase {
    const char* name;
    std::string text;
    std::uint16_t word;
};

class KeyWordTest : public testing::TestWithParam<KeyWordCase> {};

TEST_P(KeyWordTest, MatchesKnownWord) {
    EXPECT_EQ(keyWordOf(GetParam().text), GetParam().word);
    EXPECT_EQ(static_cast<std::uint16_t>(CONVERT_TO_WORD(GetParam().text.c_str())), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Texts, KeyWordTest,
                         testing::Values(KeyWordCase{"Empty", "", 0x0000}, KeyWordCase{"Abc", "abc", 0x0156},
                                         KeyWordCase{"OneByte", "a", 0x00C2},
                                         // 0xFF -> 0x01FE; +0x02 -> low 0x00, high 0x01 kept -> 0x0100 -> 0x0200.
                                         KeyWordCase{"CarryIsDropped", "\xff\x02", 0x0200},
                                         // Bytes of 0x80 and above count like any other: 0x80 -> 0x0100.
                                         KeyWordCase{"HighByte", "\x80", 0x0100},
                                         // Sixteen rotations bring a bit back to where it started.
                                         KeyWordCase{"SixteenOnes", std::string(16, '\x01'), 0xFFFF}),
                         testsupport::caseName);

TEST(KeyWord, LowByteOverflowLeavesHighByteAlone) {
    // Build a word whose low byte is 0xFF with a known high byte, then add 1.
    // "\x7f" -> 0x00FE; "\x01" -> 0x00FF -> 0x01FE; "\x01" -> 0x01FF -> 0x03FE.
    EXPECT_EQ(keyWordOf("\x7f\x01\x01"), 0x03FE);
    // 0x03FE + 0x02 = low 0x00, high 0x03 -> 0x0300 -> rotated 0x0600.
    EXPECT_EQ(keyWordOf("\x7f\x01\x01\x02"), 0x0600);
}

TEST(KeyWord, StopsAtFirstZeroByte) { EXPECT_EQ(keyWordOf(std::string_view("abc\0def", 7)), 0x0156); }

TEST(EncryptDecrypt, LengthZeroChangesNothing) {
    Bytes buffer = sample(256, 1);
    const Bytes before = buffer;
    encryptDecrypt(buffer, 0, 0x1234, 3);
    EXPECT_EQ(buffer, before);
}

struct ChunkCase {
    std::uint16_t length;
    std::size_t changed;  // bytes the transform works: length rounded up to 128
};

class EncryptDecryptChunks : public testing::TestWithParam<ChunkCase> {};

TEST_P(EncryptDecryptChunks, WorksWholeChunksAndNothingBeyond) {
    const auto [length, changed] = GetParam();
    const std::uint16_t key = 0xA5C3;
    const std::uint8_t level = 7;
    Bytes buffer = sample(changed + 300, 9);
    const Bytes before = buffer;
    encryptDecrypt(buffer, length, key, level);
    for (std::size_t p = 0; p < buffer.size(); ++p) {
        const std::uint8_t expected =
            p < changed ? static_cast<std::uint8_t>(before[p] ^ modelMask(p, key, level)) : before[p];
        ASSERT_EQ(buffer[p], expected) << "byte " << p;
    }
    encryptDecrypt(buffer, length, key, level);
    EXPECT_EQ(buffer, before);
}

std::string encryptDecryptChunksName(const testing::TestParamInfo<EncryptDecryptChunks::ParamType>& info) {
    return "Length" + std::to_string(info.param.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EncryptDecryptChunks,
                         testing::Values(ChunkCase{1, 128}, ChunkCase{127, 128}, ChunkCase{128, 128},
                                         ChunkCase{129, 256}, ChunkCase{1000, 1024}, ChunkCase{10240, 10240},
                                         ChunkCase{65535, 65536}),
                         encryptDecryptChunksName);

TEST(EncryptDecrypt, FirstByteIsXoredWith0x80AndLowKeyByte) {
    Bytes buffer(128, 0x00);
    encryptDecrypt(buffer, 1, 0x12F0, 0);
    EXPECT_EQ(buffer[0], 0x80 ^ 0xF0);
    // Level 4 turns the key word 0x12F0 into 0x2F01 before the first byte.
    Bytes turned(128, 0x00);
    encryptDecrypt(turned, 1, 0x12F0, 4);
    EXPECT_EQ(turned[0], 0x80 ^ 0x01);
}

TEST(EncryptDecrypt, OnlyLowFourLevelBitsCount) {
    const Bytes plain = sample(512, 4);
    Bytes reference = plain;
    encryptDecrypt(reference, 512, 0xBEEF, 0x05);
    for (const std::uint8_t level : std::to_array<std::uint8_t>({0x15, 0x35, 0xF5})) {
        Bytes buffer = plain;
        encryptDecrypt(buffer, 512, 0xBEEF, level);
        EXPECT_EQ(buffer, reference) << "level " << int(level);
    }
    Bytes zero = plain;
    Bytes sixteen = plain;
    encryptDecrypt(zero, 512, 0xBEEF, 0);
    encryptDecrypt(sixteen, 512, 0xBEEF, 16);
    EXPECT_EQ(zero, sixteen);
    Bytes other = plain;
    encryptDecrypt(other, 512, 0xBEEF, 6);
    EXPECT_NE(other, reference);
}

TEST(EncryptDecrypt, EqualBytes128ApartStayEqual) {
    Bytes buffer(1024, 0x5A);
    encryptDecrypt(buffer, 1024, 0x0F0F, 9);
    for (std::size_t p = 128; p < buffer.size(); ++p) {
        ASSERT_EQ(buffer[p], buffer[p - 128]) << "byte " << p;
    }
    // ... and within one period the mask does vary.
    EXPECT_NE(buffer[0], buffer[1]);
}

// The driver masks arbitrary ranges of a file: any split of a range into
// pieces, each masked at its own absolute position, must equal one pass and
// the byte-wise definition. Lengths and starts straddle the 128-byte period
// and the 256-byte stride of the vector loop.
TEST(WordMask, AnyRangeEqualsTheDefinition) {
    const std::uint16_t key = 0x7E15;
    const std::uint8_t level = 11;
    const std::uint16_t rotated = korveld::rotatedKeyOf(key, level);
    const Bytes plain = sample(5000, 3);
    for (const std::uint64_t start : {0ULL, 1ULL, 127ULL, 128ULL, 255ULL, 4096ULL + 77, (1ULL << 32) + 5}) {
        for (const std::size_t length : {0UL, 1UL, 15UL, 127UL, 128UL, 129UL, 255UL, 256UL, 257UL, 1000UL, 5000UL}) {
            Bytes data(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
            applyWordMask(data.data(), data.size(), start, rotated);
            for (std::size_t i = 0; i < length; ++i) {
                ASSERT_EQ(data[i], plain[i] ^ modelMask(start + i, key, level))
                    << "start " << start << " length " << length << " byte " << i;
            }
        }
    }
}

TEST(WordMask, PiecesEqualOnePass) {
    const std::uint16_t rotated = korveld::rotatedKeyOf(0x1357, 2);
    Bytes whole = sample(3000, 8);
    Bytes pieces = whole;
    applyWordMask(whole.data(), whole.size(), 40, rotated);
    std::size_t at = 0;
    for (const std::size_t piece : {1UL, 300UL, 7UL, 512UL, 1000UL, 1180UL}) {
        applyWordMask(pieces.data() + at, piece, 40 + at, rotated);
        at += piece;
    }
    ASSERT_EQ(at, pieces.size());
    EXPECT_EQ(pieces, whole);
}

struct Kernel {
    const char* name;
    void (*xorRepeating)(std::uint8_t*, std::size_t, const std::uint8_t*);
    bool available;
};

class MaskKernel : public testing::TestWithParam<Kernel> {};

// Each loop over every length around its strides, and at unaligned starts:
// exactly `count` bytes change, each with window[i % 128].
TEST_P(MaskKernel, XorsTheRepeatingWindowIntoExactlyCountBytes) {
    if (!GetParam().available) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    Bytes window(128);
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = static_cast<std::uint8_t>(i * 29 + 7);
    }
    const Bytes plain = sample(1200, 5);
    for (std::size_t start = 0; start < 3; ++start) {
        for (std::size_t count = 0; count <= 1100; ++count) {
            Bytes data = plain;
            GetParam().xorRepeating(data.data() + start, count, window.data());
            for (std::size_t i = 0; i < data.size(); ++i) {
                const bool inside = i >= start && i < start + count;
                const std::uint8_t expected =
                    inside ? static_cast<std::uint8_t>(plain[i] ^ window[(i - start) % 128]) : plain[i];
                ASSERT_EQ(data[i], expected) << "start " << start << " count " << count << " byte " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, MaskKernel,
                         testing::Values(Kernel{"Portable", korveld::kernels::xorRepeatingPortable, true},
                                         Kernel{"Avx2", korveld::kernels::xorRepeatingWide,
                                                korveld::kernels::wideAvailable()}),
                         testsupport::caseName);

TEST(WordMask, MaskAtMatchesDefinition) {
    for (std::uint64_t p = 0; p < 300; ++p) {
        ASSERT_EQ(korveld::wordMaskAt(p, korveld::rotatedKeyOf(0xC001, 3)), modelMask(p, 0xC001, 3)) << p;
    }
}

}  // namespace
