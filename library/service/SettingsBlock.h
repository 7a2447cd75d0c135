#pragma once
// The settings block that SET_POINTER_TO_REALMODE hands to the driver: a
// 44-byte head copied as it is, a zero-terminated text, entries of one byte
// and a zero-terminated string, and the end mark 0xFF. The driver reads one
// full communication area of 4096 bytes; that is what the channel carries.

#include "platform/ControlProtocol.h"

#include <array>
#include <cstdint>

namespace korveld::service {

inline constexpr std::size_t kSettingsHeadSize = 44;
inline constexpr std::uint8_t kEndMark = 0xFF;

using Area = std::array<std::uint8_t, platform::kControlAreaSize>;

enum class [[nodiscard]] CopyResult {
    Copied,
    NoRoom,  // the copy would not fit into the block the caller asked for
};

// Copies the block at `source` into `area` as the driver is to read it: the
// area is zero-filled first, and the copy must fit into `blockSize` bytes.
// Nothing is read from `source` past the bytes the copy takes, and never more
// than the area's 4096 bytes: when the caller asks for a larger block, entries
// that would lie past the area's end are left out, as the driver would never
// read them. A block whose first entry byte is already the end mark holds no
// rule and is copied as such.
CopyResult copySettingsBlock(const std::uint8_t* source, std::uint32_t blockSize, Area& area);

}  // namespace korveld::service
