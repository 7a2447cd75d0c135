/*
 * Builds the key-dependent tables in the constructor and runs the cipher over single blocks or
 * whole buffers. Both encipher() and the buffer calls go through the same N-lane round code, with
 * N of 1 or kLanes, so a block gets the same result either way. After construction the tables are
 * only read until the destructor wipes them, so several threads may use one object on separate
 * data.
 */
#include "library/src/Blowfish.h"

#include "library/src/BlowfishTables.h"
#include "platform/Wipe.h"

#include <cstring>
#include <span>

namespace korveld {

namespace {

std::uint32_t loadLittle(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a plain
    // int would reach the sign bit. Bytes 78 56 34 12 give 0x12345678 on any host and at any
    // alignment.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void storeLittle(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Blocks worked side by side: each round of one block waits on its S-box
// loads, so independent blocks fill those waits.
constexpr unsigned kLanes = 4;

}  // namespace

Blowfish::Blowfish(const std::uint8_t* key, std::size_t keyBytes, KeyBytes reading) {
    std::memcpy(m_p, blowfish::kInitialP, sizeof m_p);
    std::memcpy(m_s[0], blowfish::kInitialS0, sizeof m_s[0]);
    std::memcpy(m_s[1], blowfish::kInitialS1, sizeof m_s[1]);
    std::memcpy(m_s[2], blowfish::kInitialS2, sizeof m_s[2]);
    std::memcpy(m_s[3], blowfish::kInitialS3, sizeof m_s[3]);

    std::size_t j = 0;
    // An empty key yields an empty span, so key[0] is never read and the P-array keeps its initial
    // values.
    for (auto& p : keyBytes == 0 ? std::span<std::uint32_t>() : std::span<std::uint32_t>(m_p)) {
        std::uint32_t d = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t b =
                reading == KeyBytes::SignExtended
                    ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(key[j])))
                    : key[j];
            // A sign-extended byte overwrites the bytes already gathered above it. Key bytes 01 80
            // 02 03 give 0xFF800203, where the unsigned reading gives 0x01800203.
            d = (d << 8) | b;
            // The key repeats across word boundaries. The 18 words take 72 bytes, so key bytes
            // past the 72nd have no effect.
            if (++j == keyBytes) {
                j = 0;
            }
        }
        p ^= d;
    }

    std::uint32_t l = 0;
    std::uint32_t r = 0;
    // Each result is the input of the next call and replaces entries that call already uses, so
    // the order is fixed: the P-array first, then the S-boxes from first to last.
    for (std::size_t i = 0; i < 18; i += 2) {
        encipher(l, r);
        m_p[i] = l;
        m_p[i + 1] = r;
    }
    for (auto& box : m_s) {
        for (std::size_t i = 0; i < 256; i += 2) {
            encipher(l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

Blowfish::~Blowfish() {
    platform::wipeMemory(m_p, sizeof m_p);
    platform::wipeMemory(m_s, sizeof m_s);
}

// The 16 rounds in pairs, so the halves never need swapping; the final
// exchange of the published cipher is the (right, left) order of the result.
template <unsigned N>
inline void Blowfish::encipherMany(std::uint32_t (&l)[N], std::uint32_t (&r)[N]) const {
    for (unsigned k = 0; k < N; ++k) {
        l[k] ^= m_p[0];
    }
#pragma GCC unroll 8
    for (unsigned i = 1; i < 17; i += 2) {
#pragma GCC unroll 8
        for (unsigned k = 0; k < N; ++k) {
            // P entry 0 went in before the loop, and each round mixes the next entry into the half
            // it changes: entries 1 to 16 here, 17 at the end.
            r[k] ^= f(l[k]) ^ m_p[i];
        }
#pragma GCC unroll 8
        for (unsigned k = 0; k < N; ++k) {
            l[k] ^= f(r[k]) ^ m_p[i + 1];
        }
    }
    for (unsigned k = 0; k < N; ++k) {
        const std::uint32_t t = l[k];
        l[k] = r[k] ^ m_p[17];
        r[k] = t;
    }
}

template <unsigned N>
inline void Blowfish::decipherMany(std::uint32_t (&l)[N], std::uint32_t (&r)[N]) const {
    // The same rounds with the P entries taken from 17 down to 0, which undoes encipherMany().
    for (unsigned k = 0; k < N; ++k) {
        l[k] ^= m_p[17];
    }
#pragma GCC unroll 8
    for (unsigned i = 16; i > 0; i -= 2) {
#pragma GCC unroll 8
        for (unsigned k = 0; k < N; ++k) {
            r[k] ^= f(l[k]) ^ m_p[i];
        }
#pragma GCC unroll 8
        for (unsigned k = 0; k < N; ++k) {
            l[k] ^= f(r[k]) ^ m_p[i - 1];
        }
    }
    for (unsigned k = 0; k < N; ++k) {
        const std::uint32_t t = l[k];
        l[k] = r[k] ^ m_p[0];
        r[k] = t;
    }
}

void Blowfish::encipher(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l[1] = {left};
    std::uint32_t r[1] = {right};
    encipherMany(l, r);
    left = l[0];
    right = r[0];
}

void Blowfish::decipher(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l[1] = {left};
    std::uint32_t r[1] = {right};
    decipherMany(l, r);
    left = l[0];
    right = r[0];
}

bool Blowfish::encryptIndexed(std::uint8_t* data, std::size_t count) const {
    if (count % 8 != 0) {
        return false;
    }
    const std::size_t blocks = count / 8;
    std::size_t i = 0;
    // Full groups of four go first and the loop below takes the 0 to 3 blocks left over. With 80
    // bytes, blocks 0 to 7 go in two groups and blocks 8 and 9 singly.
    for (; i + kLanes <= blocks; i += kLanes) {
        std::uint32_t l[kLanes];
        std::uint32_t r[kLanes];
        for (unsigned k = 0; k < kLanes; ++k) {
            const auto index = static_cast<std::uint32_t>(i + k);
            // The sum wraps modulo 2^32, and decryptIndexed() reverses it exactly. As the index
            // depends on the position in the buffer, data must be decrypted with the same buffer
            // starts it was encrypted with.
            l[k] = loadLittle(data + 8 * (i + k)) + index;
            r[k] = loadLittle(data + 8 * (i + k) + 4) + index;
        }
        encipherMany(l, r);
        for (unsigned k = 0; k < kLanes; ++k) {
            storeLittle(data + 8 * (i + k), l[k]);
            storeLittle(data + 8 * (i + k) + 4, r[k]);
        }
    }
    for (; i < blocks; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        std::uint32_t l = loadLittle(data + 8 * i) + index;
        std::uint32_t r = loadLittle(data + 8 * i + 4) + index;
        encipher(l, r);
        storeLittle(data + 8 * i, l);
        storeLittle(data + 8 * i + 4, r);
    }
    return true;
}

bool Blowfish::decryptIndexed(std::uint8_t* data, std::size_t count) const {
    if (count % 8 != 0) {
        return false;
    }
    const std::size_t blocks = count / 8;
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        std::uint32_t l[kLanes];
        std::uint32_t r[kLanes];
        for (unsigned k = 0; k < kLanes; ++k) {
            // All four blocks are loaded before any is stored, so working in place is sound.
            l[k] = loadLittle(data + 8 * (i + k));
            r[k] = loadLittle(data + 8 * (i + k) + 4);
        }
        decipherMany(l, r);
        for (unsigned k = 0; k < kLanes; ++k) {
            const auto index = static_cast<std::uint32_t>(i + k);
            // The index comes off only after deciphering, the reverse of the order in
            // encryptIndexed(). A half of 0xFFFFFFFF in block 1 was enciphered as 0, and 0 - 1
            // wraps back to 0xFFFFFFFF.
            storeLittle(data + 8 * (i + k), l[k] - index);
            storeLittle(data + 8 * (i + k) + 4, r[k] - index);
        }
    }
    for (; i < blocks; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        std::uint32_t l = loadLittle(data + 8 * i);
        std::uint32_t r = loadLittle(data + 8 * i + 4);
        decipher(l, r);
        storeLittle(data + 8 * i, l - index);
        storeLittle(data + 8 * i + 4, r - index);
    }
    return true;
}

}  // namespace korveld
