#pragma once
// Blowfish: 64-bit blocks, 16 rounds, P-array and S-boxes started from the
// digits of pi. One object is the cipher state of one key; nothing is
// shared between objects, so objects in different threads are independent.

#include <cstddef>
#include <cstdint>

namespace korveld {

// How key bytes enter the key schedule. Stored files were made with key
// bytes read as signed 8-bit values and sign-extended before being shifted
// into the 32-bit key word, so a byte of 0x80 or more sets every bit above
// it; the published schedule reads them unsigned. The two agree for keys
// whose bytes are all below 0x80.
enum class KeyBytes : std::uint8_t { Unsigned, SignExtended };

class Blowfish {
public:
    // Starts from the initial tables and mixes in the key (1 byte or more).
    Blowfish(const std::uint8_t* key, std::size_t keyBytes, KeyBytes reading);
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;
    // The tables are derived from the key: wiped when the object goes.
    ~Blowfish();

    // One block as two 32-bit halves, as the published cipher defines it.
    void encipher(std::uint32_t& left, std::uint32_t& right) const;
    void decipher(std::uint32_t& left, std::uint32_t& right) const;

    // The system's buffer operations: every 8 bytes are a block whose halves
    // are read little-endian; block i (counted from the start of the buffer)
    // has i added to both halves before enciphering and subtracted after
    // deciphering. False, with nothing changed, when the length is not a
    // multiple of 8.
    [[nodiscard]] bool encryptIndexed(std::uint8_t* data, std::size_t count) const;
    [[nodiscard]] bool decryptIndexed(std::uint8_t* data, std::size_t count) const;

    const std::uint32_t* pArray() const { return m_p; }

private:
    template <unsigned N> void encipherMany(std::uint32_t (&l)[N], std::uint32_t (&r)[N]) const;
    template <unsigned N> void decipherMany(std::uint32_t (&l)[N], std::uint32_t (&r)[N]) const;
    std::uint32_t f(std::uint32_t x) const
    {
        return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFFU]) ^ m_s[2][(x >> 8) & 0xFFU]) + m_s[3][x & 0xFFU];
    }

    std::uint32_t m_p[18];
    std::uint32_t m_s[4][256];
};

}  // namespace korveld
