#pragma once
// Where the bytes of a served file lie: the stored file is the header
// followed by the plain bytes (each masked at its own plain offset), so a
// plain offset and the stored offset of the same byte differ by the header's
// size. Plain functions, no I/O; every shift of a served request goes through
// them.

#include <cstdint>
#include <limits>
#include <optional>

#include "library/include/korveld.h"

namespace driver {

inline constexpr std::int64_t kStoredHeaderSize = KORVELD_HEADER_SIZE;

// The furthest plain offset whose stored offset still fits in 64 bits.
inline constexpr std::int64_t kMaxPlainOffset = std::numeric_limits<std::int64_t>::max() - kStoredHeaderSize;

// Whether `count` bytes from plain offset `plainOffset` (not negative) have
// stored offsets that fit, their end included.
[[nodiscard]] constexpr bool plainRangeIsStorable(std::int64_t plainOffset, std::int64_t count = 0)
{
    return plainOffset >= 0 && count >= 0 && plainOffset <= kMaxPlainOffset - count;
}

// The stored offset of a plain offset. Precondition: plainRangeIsStorable.
[[nodiscard]] constexpr std::int64_t storedOffsetFromPlain(std::int64_t plainOffset)
{
    return plainOffset + kStoredHeaderSize;
}

// The plain offset of a stored offset: negative inside the header.
[[nodiscard]] constexpr std::int64_t plainOffsetFromStored(std::int64_t storedOffset)
{
    return storedOffset - kStoredHeaderSize;
}

// The plain size of a stored file of `storedSize` bytes; nothing when the
// file is too short to hold a header (it cannot be served).
[[nodiscard]] constexpr std::optional<std::int64_t> plainSizeFromStored(std::int64_t storedSize)
{
    if (storedSize < kStoredHeaderSize) return std::nullopt;
    return storedSize - kStoredHeaderSize;
}

}  // namespace driver
