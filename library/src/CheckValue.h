#pragma once
// A short check value of a file: a 16-bit sum and an 8-bit XOR of the bytes
// of its first and last 4096 bytes (the two portions overlap in files of
// 4097 to 8191 bytes, and those bytes count twice). Not a CRC of any
// published kind. The file is only read.

#include "library/src/Result.h"

#include <cstddef>
#include <cstdint>

namespace korveld {

inline constexpr std::size_t kCheckPortionSize = 4096;

struct CheckValue {
    std::uint16_t sum = 0;
    std::uint8_t xorValue = 0;
};

// Adds every byte to the sum modulo 65536 and XORs it into the XOR value.
void accumulate(const std::uint8_t* data, std::size_t count, CheckValue& value);

// CannotOpen when the file cannot be read or a portion cannot be read whole;
// an empty file has one portion of 0 bytes, which counts as a failed read.
Result checkValueOf(const char* path, CheckValue& value);

}  // namespace korveld
