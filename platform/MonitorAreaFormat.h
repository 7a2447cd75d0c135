#pragma once
// The monitor's request, answer and data-area layout, and the file in which
// the `tollgard` command keeps that data area on Linux.
//
// The data-area file holds a header of kAreaHeaderSize bytes followed by an
// image of the monitor's whole real-mode segment (65536 bytes, offset 0 at
// file offset kAreaHeaderSize). The header names the segment (ES) and offset
// (DI) that the monitor answers a request with. The backing maps the file
// MAP_SHARED, so a privilege raise by one process is seen by every reader,
// the driver included.
//
// The key word in the data area is a secret: the file is created with mode
// 0600 (through a temporary file renamed into place), and the backing treats
// a file that is not a regular file of the current user, or that group or
// others may read or write, as no monitor at all.
//
// Header (all integers little-endian):
//   0   8  magic "TGDAREA1"
//   8   2  segment of the data area (the ES of the answer)
//  10   2  offset of the data area in that segment (the DI of the answer)
//  12   4  reserved, 0

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::monitor_area {

// ---- The request and its answer -------------------------------------------
inline constexpr std::uint16_t kRequestAx = 0xB161;
inline constexpr std::uint16_t kAnswerAx = 0x61B1;

// ---- Fields of the data area, offsets from ES:DI --------------------------
inline constexpr std::size_t kKeyWordOffset = 9;        // 16 bits, low byte first
inline constexpr std::size_t kGroupValidOffset = 71;    // bit 1: group byte is valid
inline constexpr std::uint8_t kGroupValidBit = 0x02;
inline constexpr std::size_t kGroupOffset = 92;         // security group 0..15
inline constexpr std::size_t kFlagsOffset = 132;        // flag byte
inline constexpr std::uint8_t kPrivilegeBit = 0x40;
inline constexpr std::size_t kDataAreaSize = kFlagsOffset + 1;

// ---- The driver's communication area --------------------------------------
// The word at this offset of the monitor's segment, minus kCommAreaBias, is
// the offset in the same segment of the 4096-byte communication area.
inline constexpr std::size_t kCommAreaPointerOffset = 0x18F;
inline constexpr std::uint16_t kCommAreaBias = 0x2D;
inline constexpr std::size_t kCommAreaSize = 4096;

// ---- The file ---------------------------------------------------------------
inline constexpr std::string_view kAreaMagic = "TGDAREA1";
inline constexpr std::size_t kAreaHeaderSize = 16;
inline constexpr std::size_t kSegmentSize = 65536;
inline constexpr std::size_t kAreaFileSize = kAreaHeaderSize + kSegmentSize;

// Where `tollgard` puts things in the segment image. Readers never assume
// these: they follow the header and the word at kCommAreaPointerOffset.
inline constexpr std::uint16_t kDefaultSegment = 0x9F00;
inline constexpr std::uint16_t kDefaultDataOffset = 0x0100;
inline constexpr std::uint16_t kDefaultCommAreaOffset = 0x0200;
static_assert(kDefaultDataOffset + kDataAreaSize <= kCommAreaPointerOffset);
static_assert(kDefaultCommAreaOffset >= kCommAreaPointerOffset + 2);
static_assert(kDefaultCommAreaOffset + kCommAreaSize <= kSegmentSize);

inline std::uint16_t readWord(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void writeWord(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace platform::monitor_area
