/*
 * Masks bytes by position and rotates them; decoding undoes the two steps in reverse order,
 * rotating right before the XOR.
 */
#include "library/src/PositionalTransform.h"

namespace korveld {

namespace {

std::int16_t positionOf(std::int16_t offset, int i) {
    // Signed 16-bit arithmetic: the sum wraps modulo 65536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(offset + i));
}

}  // namespace

void encodePositional(std::uint8_t* data, std::int16_t count, std::int16_t offset) {
    for (int i = 0; i < count; ++i) {
        // At position 128 the mask is 0x80: byte 0x01 becomes 0x81, then 0x03 after the rotation.
        // Decoding turns 0x03 back into 0x81, then 0x01.
        const auto x = static_cast<std::uint8_t>(data[i] ^ positionalMaskAt(positionOf(offset, i)));
        data[i] = static_cast<std::uint8_t>(x << 1 | x >> 7);
    }
}

void decodePositional(std::uint8_t* data, std::int16_t count, std::int16_t offset) {
    for (int i = 0; i < count; ++i) {
        const std::uint8_t x = data[i];
        const auto rotated = static_cast<std::uint8_t>(x >> 1 | x << 7);
        data[i] = static_cast<std::uint8_t>(rotated ^ positionalMaskAt(positionOf(offset, i)));
    }
}

}  // namespace korveld
