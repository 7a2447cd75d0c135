// Files past 2 GiB, past 4 GiB and past 32767 file blocks: offsets, lengths
// and block counts are 64-bit. Sparse files keep making them cheap; a few
// marker bytes at the lines that 32-bit or 16-bit arithmetic would cross
// show that every byte was worked at its own offset.

#include "library/src/Blowfish.h"
#include "library/src/WordCipher.h"
#include "tests/library/LibraryFixture.h"

namespace {

using librarytest::keyNameField;
using librarytest::kWordMark;
using librarytest::LibraryFiles;
using testsupport::Bytes;

// Each test lays markers in a sparse file a little over 4 GiB, runs its passes through the C
// interface and reads back just a few places. The word test checks the markers after encrypting,
// after the header has shifted them by 40 bytes, and after both are undone. The Blowfish test
// works out one encrypted block itself, then decrypts and checks that the markers are back.
constexpr std::uint64_t kBlock = 10240;
constexpr std::uint64_t kGiB = 1ULL << 30;

struct Marker {
    std::uint64_t offset;
    Bytes bytes;
};

// Most markers straddle a line: 2 * kGiB - 6 puts 6 bytes below 2 GiB and 10 above. The size must
// be at least 16, as size - 16 is unsigned; a marker that would run past the end is left out. Each
// has its own seed, to tell one place's bytes from another's.
std::vector<Marker> markersFor(std::uint64_t size) {
    std::vector<Marker> m;
    std::uint32_t randomStart = 1;
    for (const std::uint64_t at :
         {std::uint64_t{0}, 32767 * kBlock - 5, 32768 * kBlock + 3, 2 * kGiB - 6, 4 * kGiB - 6, size - 16}) {
        if (at + 16 <= size) {
            m.push_back({at, testsupport::patternBytes(16, randomStart++)});
        }
    }
    return m;
}

std::string makeLarge(const std::string& path, std::uint64_t size, const std::vector<Marker>& markers) {
    testsupport::makeSparseFile(path, size);
    for (const auto& m : markers) {
        testsupport::writeAt(path, m.offset, m.bytes);
    }
    return path;
}

TEST_F(LibraryFiles, WordPassAndHeaderAcrossFourGiB) {
    const std::uint64_t size = 4 * kGiB + 2 * kBlock + 13;
    const auto markers = markersFor(size);
    const std::string file = makeLarge(path("large"), size, markers);
    const std::uint8_t level = 5;
    const std::uint16_t rotated = korveld::rotatedKeyOf(0x9A3C, level);

    ASSERT_EQ(ENCRYPTION_BY_WORD(file.c_str(), static_cast<std::int16_t>(0x9A3C), &level), 0);
    ASSERT_EQ(testsupport::fileSize(file), size);
    for (const auto& m : markers) {
        Bytes expected = m.bytes;
        korveld::applyWordMask(expected.data(), expected.size(), m.offset, rotated);
        EXPECT_EQ(testsupport::readAt(file, m.offset, 16), expected) << "offset " << m.offset;
    }

    ASSERT_EQ(ADDHEADER(file.c_str(), keyNameField("LARGE"), &level, kWordMark, static_cast<std::int16_t>(0x9A3C)), 0);
    ASSERT_EQ(testsupport::fileSize(file), size + 40);
    EXPECT_EQ(CHECKMARK(file.c_str()), 20);
    for (const auto& m : markers) {
        Bytes expected = m.bytes;
        // The mask still goes by the offset in the plain body, m.offset, though the bytes now sit
        // 40 further on: the header went on after the pass.
        korveld::applyWordMask(expected.data(), expected.size(), m.offset, rotated);
        EXPECT_EQ(testsupport::readAt(file, m.offset + 40, 16), expected) << "offset " << m.offset;
    }

    ASSERT_EQ(REMOVEHEADER(file.c_str()), 0);
    ASSERT_EQ(ENCRYPTION_BY_WORD(file.c_str(), static_cast<std::int16_t>(0x9A3C), &level), 0);
    ASSERT_EQ(testsupport::fileSize(file), size);
    for (const auto& m : markers) {
        EXPECT_EQ(testsupport::readAt(file, m.offset, 16), m.bytes) << "offset " << m.offset;
    }
}

TEST_F(LibraryFiles, BlowfishPassAcrossFourGiB) {
    const std::uint64_t size = 4 * kGiB + kBlock + 3;
    const auto markers = markersFor(size);
    const std::string file = makeLarge(path("large"), size, markers);

    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "large", 1, 1), 0);
    ASSERT_EQ(testsupport::fileSize(file), size + 6) << "3 bytes padded to 8, then the count";
    // The cipher's key is the level byte followed by the key text, so level 1 with "large" gives
    // six bytes.
    const Bytes key{1, 'l', 'a', 'r', 'g', 'e'};
    const korveld::Blowfish bf(key.data(), key.size(), korveld::KeyBytes::SignExtended);
    // A block of zeros deep inside: it must be block (index) of its own file
    // block, encrypted alone.
    const std::uint64_t probe = 400000 * kBlock + 8 * 17;
    Bytes expected(8, 0);
    // The block's index within its 10240 bytes is mixed into both halves before enciphering, so
    // zero bytes at index 17 go in as 17 and 17. The probe, at offset 4096000136, lies past 2 GiB
    // and clear of the markers.
    std::uint32_t l = 17;
    std::uint32_t r = 17;
    bf.encipher(l, r);
    for (int i = 0; i < 4; ++i) {
        expected[i] = static_cast<std::uint8_t>(l >> (8 * i));
        expected[4 + i] = static_cast<std::uint8_t>(r >> (8 * i));
    }
    EXPECT_EQ(testsupport::readAt(file, probe, 8), expected);

    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "large", 1, 0), 0);
    ASSERT_EQ(testsupport::fileSize(file), size);
    for (const auto& m : markers) {
        EXPECT_EQ(testsupport::readAt(file, m.offset, 16), m.bytes) << "offset " << m.offset;
    }
}

}  // namespace
