/*
 * Recognises the magic at the start of a file and forms the 40 header bytes, both purely in memory
 * and from the same layout constants.
 */
#include "library/src/HeaderFormat.h"

#include <cstring>

namespace korveld {

Mark markOf(const std::uint8_t* bytes, std::size_t count) {
    // The length has to be checked first, since the view below spans 8 bytes whatever count says.
    if (count < kMagicSize) {
        return Mark::None;
    }
    const std::string_view magic(reinterpret_cast<const char*>(bytes), kMagicSize);
    if (magic == kWordCipherMagic) {
        return Mark::WordCipher;
    }
    if (magic == kBlowfishMagic) {
        return Mark::Blowfish;
    }
    return Mark::None;
}

std::array<std::uint8_t, kHeaderSize> buildHeader(const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
                                                  const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord) {
    // The fields set below leave no gap: 8 + 16 + 1 + 3 + 2 + 4 + 6 = 40 bytes.
    std::array<std::uint8_t, kHeaderSize> h{};
    const std::string_view magic = fileCrc[0] == kBlowfishMarkChar ? kBlowfishMagic : kWordCipherMagic;
    std::memcpy(h.data() + kEncMarkOffset, magic.data(), kMagicSize);
    std::memcpy(h.data() + kKeyNameOffset, keyName, kKeyNameSize);
    h[kSubKeyOffset] = subKey;
    for (std::size_t i = 0; i < kFileCrcSize; ++i) {
        // The sum wraps modulo 256. The magic was chosen from the plain character: '1' (0x31) is
        // stored as 0x44.
        h[kFileCrcOffset + i] = static_cast<std::uint8_t>(fileCrc[i] + kFileCrcAddends[i]);
    }
    h[kKeyValueOffset] = static_cast<std::uint8_t>(keyWord & 0xFFU);
    h[kKeyValueOffset + 1] = static_cast<std::uint8_t>(keyWord >> 8);
    // The key word counts as signed here; integer division truncates toward
    // zero, as the format asks.
    const auto signedWord = static_cast<std::int16_t>(keyWord);
    for (std::size_t i = 0; i < kKeyCheckSize; ++i) {
        // For 0xFFF6, which is -10, the quotients are -3, -1, 0 and 0, stored as 0xFD, 0xFF, 0x00
        // and 0x00.
        h[kKeyCheckOffset + i] = static_cast<std::uint8_t>((signedWord / kKeyCheckDivisors[i]) & 0xFF);
    }
    std::memcpy(h.data() + kTrailerOffset, kTrailer.data(), kTrailer.size());
    return h;
}

}  // namespace korveld
