#pragma once
// The word cipher: a 16-bit key word, a level byte and the absolute position
// of a byte give an XOR mask, so one operation both encrypts and decrypts.
// The library's file pass and the driver's on-the-fly transform both use
// applyWordMask, which is why a file encrypted by one opens in the other.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korveld {

// Bytes after which the mask repeats: the down-counter runs over 128 bytes and
// the rotating word over 16, and 16 divides 128.
inline constexpr std::size_t kMaskPeriod = 128;

// The key word of a key text: for each byte, add it to the low byte (the carry
// is dropped, the high byte stays), then rotate the word left by one. Stops at
// the first zero byte if the view holds one.
[[nodiscard]] std::uint16_t keyWordOf(std::string_view keyText);

// Rotates a 16-bit word left; bits is taken modulo 16.
[[nodiscard]] constexpr std::uint16_t rotateLeft16(std::uint16_t w, unsigned bits)
{
    bits &= 15U;
    return bits == 0 ? w : static_cast<std::uint16_t>((w << bits) | (w >> (16U - bits)));
}

// The rotated key that applyWordMask takes: the key word turned left by the
// low four bits of the level byte.
[[nodiscard]] constexpr std::uint16_t rotatedKeyOf(std::uint16_t keyWord, std::uint8_t level)
{
    return rotateLeft16(keyWord, level & 15U);
}

// The mask of the byte at absolute body position `position`.
[[nodiscard]] constexpr std::uint8_t wordMaskAt(std::uint64_t position, std::uint16_t rotatedKey)
{
    const auto phase = static_cast<unsigned>(position % kMaskPeriod);
    const auto counter = static_cast<std::uint8_t>(kMaskPeriod - phase);  // 128 .. 1
    return static_cast<std::uint8_t>(counter ^ (rotateLeft16(rotatedKey, phase) & 0xFFU));
}

// One period of the mask, starting at position 0.
void fillMaskPeriod(std::uint8_t (&period)[kMaskPeriod], std::uint16_t rotatedKey);

// XORs the mask into the bytes at absolute body positions
// position .. position + count - 1. Exactly `count` bytes change; any
// position and length are fine, so the driver can work arbitrary ranges.
void applyWordMask(std::uint8_t* data, std::size_t count, std::uint64_t position,
                   std::uint16_t rotatedKey);

// The exported buffer transform: works ceil(count / 128) whole chunks of 128
// bytes from position 0, so up to 127 bytes past `count` change too. The
// caller provides that rounded size; count 0 changes nothing.
void transformChunks(std::uint8_t* data, std::size_t count, std::uint16_t keyWord,
                     std::uint8_t level);

}  // namespace korveld
