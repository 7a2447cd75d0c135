#pragma once
// A small byte transform keyed only by position: byte i of a buffer that
// starts at position `offset` is XORed with m = ((offset + i) as a signed
// 16-bit value) rem 255 (sign of the dividend, low 8 bits) and rotated left
// by one bit. Positions wrap from 32767 to -32768. A buffer may be worked in
// parts if each part gets its own offset. Nothing happens for count <= 0.

#include <cstdint>

namespace korveld {

[[nodiscard]] constexpr std::uint8_t positionalMaskAt(std::int16_t position)
{
    return static_cast<std::uint8_t>(position % 255);
}

void encodePositional(std::uint8_t* data, std::int16_t count, std::int16_t offset);
void decodePositional(std::uint8_t* data, std::int16_t count, std::int16_t offset);

}  // namespace korveld
