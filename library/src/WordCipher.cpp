/*
 * Derives key words and XORs the repeating 128-byte mask into buffers. applyWordMask builds one
 * period from the rotated key, lines it up with the starting position and hands it to a loop
 * chosen at run time; transformChunks does the same from position 0 over a rounded length. The
 * mask depends only on key and position, so a range may be split anywhere if each part gets its
 * own position, and a second run with the same arguments restores the bytes.
 */
#include "library/src/WordCipher.h"

#include "library/src/MaskKernels.h"

#include <cstring>

namespace korveld {

std::uint16_t keyWordOf(std::string_view keyText) {
    // "AB" gives 0x0041, rotated 0x0082, then 0x00C4, rotated 0x0188. An empty text gives 0.
    std::uint16_t w = 0;
    for (const char ch : keyText) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (b == 0) {
            break;
        }
        // The addition stays inside the low byte: its carry never reaches
        // the high byte.
        const auto low = static_cast<std::uint8_t>((w & 0xFFU) + b);
        w = static_cast<std::uint16_t>((w & 0xFF00U) | low);
        w = rotateLeft16(w, 1);
    }
    return w;
}

void fillMaskPeriod(std::uint8_t (&period)[kMaskPeriod], std::uint16_t rotatedKey) {
    std::uint16_t r = rotatedKey;
    for (std::size_t p = 0; p < kMaskPeriod; ++p) {
        // Must agree with wordMaskAt: turning r by one each step equals turning the key by p at
        // once. For key 0x0001 the period starts 0x81, 0x7D.
        period[p] = static_cast<std::uint8_t>((kMaskPeriod - p) ^ (r & 0xFFU));
        r = rotateLeft16(r, 1);
    }
}

namespace kernels {

// The portable loop works in 64-bit words that the compiler turns into SSE2
// vectors.
void xorRepeatingPortable(std::uint8_t* data, std::size_t count, const std::uint8_t* window) {
    std::uint64_t w[kMaskPeriod / 8];
    // Copied rather than cast, because the window may start at any address.
    std::memcpy(w, window, kMaskPeriod);
    std::size_t i = 0;
    for (; i + kMaskPeriod <= count; i += kMaskPeriod) {
        std::uint64_t d[kMaskPeriod / 8];
        std::memcpy(d, data + i, kMaskPeriod);
        for (std::size_t k = 0; k < kMaskPeriod / 8; ++k) {
            d[k] ^= w[k];
        }
        std::memcpy(data + i, d, kMaskPeriod);
    }
    // i is a multiple of 128 here, so the tail starts again at window[0].
    for (std::size_t k = 0; i < count; ++i, ++k) {
        data[i] ^= window[k];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void xorRepeatingWide(std::uint8_t* data, std::size_t count,
                                                      const std::uint8_t* window) {
    typedef long long V __attribute__((vector_size(32), aligned(1)));
    V w[4];
    std::memcpy(w, window, kMaskPeriod);
    std::size_t i = 0;
    for (; i + 2 * kMaskPeriod <= count; i += 2 * kMaskPeriod) {
        V d[8];
        std::memcpy(d, data + i, 2 * kMaskPeriod);
        for (int k = 0; k < 8; ++k) {
            // Eight vectors of 32 bytes cover two periods, so k & 3 runs through the window twice.
            d[k] ^= w[k & 3];
        }
        std::memcpy(data + i, d, 2 * kMaskPeriod);
    }
    // Up to 255 bytes remain, starting on a period boundary, so the portable loop can take the
    // window from its beginning.
    if (i < count) {
        xorRepeatingPortable(data + i, count - i, window);
    }
}

bool wideAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void xorRepeatingWide(std::uint8_t* data, std::size_t count, const std::uint8_t* window) {
    xorRepeatingPortable(data, count, window);
}

bool wideAvailable() { return false; }
#endif

}  // namespace kernels

void applyWordMask(std::uint8_t* data, std::size_t count, std::uint64_t position, std::uint16_t rotatedKey) {
    if (count == 0) {
        return;
    }
    // Two periods back to back: the 128 bytes from any phase on form the
    // mask of the range's first 128 positions, and of every 128 after.
    using Kernel = void (*)(std::uint8_t*, std::size_t, const std::uint8_t*);
    // The processor is asked once, at the first call with bytes to work; later calls reuse the
    // choice.
    static const Kernel xorRepeating =
        kernels::wideAvailable() ? kernels::xorRepeatingWide : kernels::xorRepeatingPortable;
    std::uint8_t period[kMaskPeriod];
    fillMaskPeriod(period, rotatedKey);
    std::uint8_t twice[2 * kMaskPeriod];
    std::memcpy(twice, period, kMaskPeriod);
    std::memcpy(twice + kMaskPeriod, period, kMaskPeriod);
    // Position 300 has phase 44, so the window is twice[44] to twice[171]. The largest phase, 127,
    // ends at index 254, still inside.
    xorRepeating(data, count, twice + position % kMaskPeriod);
}

void transformChunks(std::uint8_t* data, std::size_t count, std::uint16_t keyWord, std::uint8_t level) {
    // Rounds up to whole periods: 130 becomes 256, 128 stays, 0 stays 0.
    const std::size_t rounded = (count + kMaskPeriod - 1) / kMaskPeriod * kMaskPeriod;
    applyWordMask(data, rounded, 0, rotatedKeyOf(keyWord, level));
}

}  // namespace korveld
