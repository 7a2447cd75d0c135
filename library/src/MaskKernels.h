#pragma once
// The loops that XOR a repeating 128-byte mask window into a buffer: a
// portable one and, where the processor has AVX2, a wider one that
// applyWordMask picks at run time. Declared here so that tests can hold each
// against the other.

#include <cstddef>
#include <cstdint>

namespace korveld::kernels {

// XORs window[i % 128] into data[i] for i < count; window holds 128 bytes.
void xorRepeatingPortable(std::uint8_t* data, std::size_t count, const std::uint8_t* window);

// The AVX2 loop; call it only when wideAvailable() is true.
void xorRepeatingWide(std::uint8_t* data, std::size_t count, const std::uint8_t* window);
[[nodiscard]] bool wideAvailable();

}  // namespace korveld::kernels
