#include "library/service/SettingsBlock.h"

#include <algorithm>
#include <cstring>

namespace korveld::service {

namespace {

// Copies one zero-terminated string, terminator included, from source[at] on;
// false when the terminator does not come before `limit`.
bool copyString(const std::uint8_t* source, std::size_t& at, std::size_t limit, Area& area) {
    while (at < limit) {
        const std::uint8_t byte = source[at];
        area[at] = byte;
        ++at;
        if (byte == 0) return true;
    }
    return false;
}

}  // namespace

CopyResult copySettingsBlock(const std::uint8_t* source, std::uint32_t blockSize, Area& area) {
    area.fill(0);
    const std::size_t limit = std::min<std::size_t>(blockSize, area.size());
    // Past the area the driver reads nothing: with a larger block the copy
    // simply ends at the area's end.
    const bool cutAtArea = blockSize > area.size();
    if (limit < kSettingsHeadSize) return CopyResult::NoRoom;
    std::memcpy(area.data(), source, kSettingsHeadSize);
    std::size_t at = kSettingsHeadSize;
    if (!copyString(source, at, limit, area)) return cutAtArea ? CopyResult::Copied : CopyResult::NoRoom;
    while (at < limit && source[at] != kEndMark) {
        area[at] = source[at];  // the entry's byte, whatever it is
        ++at;
        if (!copyString(source, at, limit, area)) return cutAtArea ? CopyResult::Copied : CopyResult::NoRoom;
    }
    if (at >= limit) {
        if (cutAtArea) return CopyResult::Copied;
        area.fill(0);
        return CopyResult::NoRoom;
    }
    area[at] = kEndMark;
    return CopyResult::Copied;
}

}  // namespace korveld::service
