#pragma once
// The 40-byte encrypted file header that marks a file as encrypted: layout,
// magics and the pure function that forms the header bytes the library
// writes. The driver reads and writes the same layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korveld {

inline constexpr std::size_t kHeaderSize = 40;
// The unit in which the file operations read, move and write files.
inline constexpr std::size_t kWorkBlockSize = 10240;

inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::string_view kWordCipherMagic = "RwTk3.00";
inline constexpr std::string_view kBlowfishMagic = "RwTk4.00";
inline constexpr std::string_view kMagicPrefix = "RwTk";

// Field offsets and widths.
inline constexpr std::size_t kEncMarkOffset = 0;
inline constexpr std::size_t kKeyNameOffset = 8;
inline constexpr std::size_t kKeyNameSize = 16;
inline constexpr std::size_t kSubKeyOffset = 24;
inline constexpr std::size_t kFileCrcOffset = 25;
inline constexpr std::size_t kFileCrcSize = 3;
inline constexpr std::size_t kKeyValueOffset = 28;
inline constexpr std::size_t kKeyCheckOffset = 30;
inline constexpr std::size_t kKeyCheckSize = 4;
inline constexpr std::size_t kTrailerOffset = 34;
inline constexpr std::string_view kTrailer = "000000";

// The format leaves these constants to the writer; no reader looks at the
// two fields, so any values do as long as they stay fixed. Odd, distinct
// addends keep the stored mark characters from reading as plain digits.
inline constexpr std::array<std::uint8_t, kFileCrcSize> kFileCrcAddends{0x13, 0x27, 0x3B};
// Positive divisors of the signed key word.
inline constexpr std::array<std::int16_t, kKeyCheckSize> kKeyCheckDivisors{3, 7, 31, 127};

// The mark character that selects the Blowfish magic when it leads FileCRC.
inline constexpr std::uint8_t kBlowfishMarkChar = '1';

enum class Mark : std::uint8_t {
    WordCipher,  // "RwTk3.00"
    Blowfish,    // "RwTk4.00"
    None,        // anything else, also fewer than 8 bytes
};

// Classifies the first bytes of a file (count may be below 8).
[[nodiscard]] Mark markOf(const std::uint8_t* bytes, std::size_t count);

// The header bytes the library writes: the magic chosen by the first mark
// character, the 16 key-name bytes verbatim, the level byte, the offset-coded
// mark characters, the key word low byte first, the key check, the trailer.
[[nodiscard]] std::array<std::uint8_t, kHeaderSize> buildHeader(
    const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
    const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord);

}  // namespace korveld
