// The Blowfish core against the published vectors and OpenSSL, the key-byte
// sign extension of stored files, and the indexed little-endian buffer
// operations that the file pass uses.

#include "library/src/Blowfish.h"
#include "library/src/BlowfishTables.h"
#include "tests/support/CaseName.h"

// OpenSSL's Blowfish is deprecated in OpenSSL 3 but stays the oracle here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using korveld::Blowfish;
using korveld::KeyBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::uint32_t big(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t little(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

void putLittle(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

TEST(BlowfishTables, StartWithTheDigitsOfPi) {
    // 3.243F6A8885A308D3 13198A2E03707344 ...: the first and last words of
    // each table as published.
    EXPECT_EQ(korveld::blowfish::kInitialP[0], 0x243F6A88U);
    EXPECT_EQ(korveld::blowfish::kInitialP[17], 0x8979FB1BU);
    EXPECT_EQ(korveld::blowfish::kInitialS0[0], 0xD1310BA6U);
    EXPECT_EQ(korveld::blowfish::kInitialS1[0], 0x4B7A70E9U);
    EXPECT_EQ(korveld::blowfish::kInitialS2[0], 0xE93D5A68U);
    EXPECT_EQ(korveld::blowfish::kInitialS3[0], 0x3A39CE37U);
    EXPECT_EQ(korveld::blowfish::kInitialS3[255], 0x3AC372E6U);
}

struct Vector {
    const char* key;
    const char* clear;
    const char* cipher;
};

class PublishedVectors : public testing::TestWithParam<Vector> {};

// The published vectors read halves big-endian and key bytes unsigned; they
// prove the initial tables, the schedule and the rounds.
TEST_P(PublishedVectors, EncipherAndDecipher) {
    const Bytes key = fromHex(GetParam().key);
    const Bytes clear = fromHex(GetParam().clear);
    const Bytes cipher = fromHex(GetParam().cipher);
    const Blowfish bf(key.data(), key.size(), KeyBytes::Unsigned);
    std::uint32_t l = big(clear.data());
    std::uint32_t r = big(clear.data() + 4);
    bf.encipher(l, r);
    EXPECT_EQ(l, big(cipher.data()));
    EXPECT_EQ(r, big(cipher.data() + 4));
    bf.decipher(l, r);
    EXPECT_EQ(l, big(clear.data()));
    EXPECT_EQ(r, big(clear.data() + 4));
}

std::string publishedVectorsName(const testing::TestParamInfo<PublishedVectors::ParamType>& info) {
    return std::string("Key") + info.param.key + "Clear" + info.param.clear;
}

INSTANTIATE_TEST_SUITE_P(Ecb, PublishedVectors,
                         testing::Values(Vector{"0000000000000000", "0000000000000000", "4EF997456198DD78"},
                                         Vector{"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
                                         Vector{"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
                                         Vector{"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
                                         Vector{"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
                                         Vector{"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
                                         Vector{"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
                                         Vector{"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
                                         Vector{"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
                                         Vector{"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
                                         Vector{"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
                                         Vector{"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"}),
                         publishedVectorsName);

// OpenSSL enciphers big-endian blocks with the published schedule: for key
// bytes below 0x80 the stored-file schedule must agree with it exactly.
TEST(BlowfishOracle, MatchesOpenSslForKeysBelow0x80) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 200; ++round) {
        const std::size_t keyLength = 1 + rng() % 72;
        Bytes key(keyLength);
        for (auto& b : key) {
            b = static_cast<std::uint8_t>(rng() % 0x80);
        }
        BF_KEY reference;
        BF_set_key(&reference, static_cast<int>(key.size()), key.data());
        const Blowfish bf(key.data(), key.size(), KeyBytes::SignExtended);
        for (int block = 0; block < 4; ++block) {
            std::uint8_t in[8];
            std::uint8_t out[8];
            for (auto& b : in) {
                b = static_cast<std::uint8_t>(rng());
            }
            BF_ecb_encrypt(in, out, &reference, BF_ENCRYPT);
            std::uint32_t l = big(in);
            std::uint32_t r = big(in + 4);
            bf.encipher(l, r);
            ASSERT_EQ(l, big(out)) << "key length " << keyLength << " round " << round;
            ASSERT_EQ(r, big(out + 4)) << "key length " << keyLength << " round " << round;
        }
    }
}

struct SignCase {
    const char* name;
    Bytes stored;     // key bytes as the system reads them (sign-extended)
    Bytes published;  // the key that gives the same schedule when read unsigned
};

class SignExtension : public testing::TestWithParam<SignCase> {};

TEST_P(SignExtension, EqualsPublishedScheduleOfRewrittenKey) {
    const auto& c = GetParam();
    const Blowfish stored(c.stored.data(), c.stored.size(), KeyBytes::SignExtended);
    const Blowfish published(c.published.data(), c.published.size(), KeyBytes::Unsigned);
    for (int i = 0; i < 18; ++i) {
        ASSERT_EQ(stored.pArray()[i], published.pArray()[i]) << "P[" << i << "]";
    }
    BF_KEY reference;
    BF_set_key(&reference, static_cast<int>(c.published.size()), c.published.data());
    std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[8];
    BF_ecb_encrypt(in, out, &reference, BF_ENCRYPT);
    std::uint32_t l = big(in);
    std::uint32_t r = big(in + 4);
    stored.encipher(l, r);
    EXPECT_EQ(l, big(out));
    EXPECT_EQ(r, big(out + 4));
}

// With a key of four bytes every P word takes the same group; a high byte
// turns every byte before it in its group into 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Keys, SignExtension,
    testing::Values(SignCase{"HighFirstChangesNothing", {0x90, 0x01, 0x02, 0x03}, {0x90, 0x01, 0x02, 0x03}},
                    SignCase{"HighSecond", {0x01, 0x90, 0x02, 0x03}, {0xFF, 0x90, 0x02, 0x03}},
                    SignCase{"HighLast", {0x01, 0x02, 0x03, 0x90}, {0xFF, 0xFF, 0xFF, 0x90}},
                    SignCase{"TwoHigh", {0x01, 0x81, 0x02, 0xC0}, {0xFF, 0xFF, 0xFF, 0xC0}},
                    // A level byte of 0x80 and a three-letter text: groups run
                    // across the key's end, so the byte takes every place in turn.
                    SignCase{"LevelByteHigh", {0x80, 'a', 'b', 'c'}, {0x80, 'a', 'b', 'c'}}),
    testsupport::caseName);

TEST(SignExtension, OddLengthKeyDiffersFromPublished) {
    // Key bytes 41 E9 42 cycle through the groups at every position; in at
    // least one group the 0xE9 is not first, so the schedules must differ.
    const Bytes key{0x41, 0xE9, 0x42};
    const Blowfish stored(key.data(), key.size(), KeyBytes::SignExtended);
    const Blowfish published(key.data(), key.size(), KeyBytes::Unsigned);
    bool anyDiffers = false;
    for (int i = 0; i < 18; ++i) {
        anyDiffers = anyDiffers || stored.pArray()[i] != published.pArray()[i];
    }
    EXPECT_TRUE(anyDiffers);
}

class IndexedBuffer : public testing::TestWithParam<std::size_t> {};

// Block i of a buffer: little-endian halves, i added to both, enciphered.
TEST_P(IndexedBuffer, EncryptsEachBlockWithItsIndexAndDecryptsBack) {
    const std::size_t blocks = GetParam();
    const Bytes key{0x00, 'k', 'e', 'y'};
    const Blowfish bf(key.data(), key.size(), KeyBytes::SignExtended);
    Bytes plain(blocks * 8);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    Bytes data = plain;
    ASSERT_TRUE(bf.encryptIndexed(data.data(), data.size()));
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t l = little(plain.data() + 8 * i) + static_cast<std::uint32_t>(i);
        std::uint32_t r = little(plain.data() + 8 * i + 4) + static_cast<std::uint32_t>(i);
        bf.encipher(l, r);
        std::uint8_t expected[8];
        putLittle(expected, l);
        putLittle(expected + 4, r);
        ASSERT_EQ(Bytes(expected, expected + 8), Bytes(data.begin() + 8 * i, data.begin() + 8 * i + 8))
            << "block " << i;
    }
    ASSERT_TRUE(bf.decryptIndexed(data.data(), data.size()));
    EXPECT_EQ(data, plain);
}

// Counts around the side-by-side width of the block loop.
INSTANTIATE_TEST_SUITE_P(Blocks, IndexedBuffer, testing::Values(0, 1, 3, 4, 5, 8, 9, 1280),
                         testsupport::numberedName("Blocks"));

TEST(IndexedBufferRules, LengthNotMultipleOfEightChangesNothing) {
    const Bytes key{0x05, 'x'};
    const Blowfish bf(key.data(), key.size(), KeyBytes::SignExtended);
    Bytes data(20, 0x42);
    EXPECT_FALSE(bf.encryptIndexed(data.data(), data.size()));
    EXPECT_FALSE(bf.decryptIndexed(data.data(), data.size()));
    EXPECT_EQ(data, Bytes(20, 0x42));
}

TEST(IndexedBufferRules, EqualBlocksDifferByIndex) {
    const Bytes key{0x00, 'a', 'b'};
    const Blowfish bf(key.data(), key.size(), KeyBytes::SignExtended);
    Bytes data(16, 0x11);
    ASSERT_TRUE(bf.encryptIndexed(data.data(), data.size()));
    EXPECT_NE(Bytes(data.begin(), data.begin() + 8), Bytes(data.begin() + 8, data.end()));
}

}  // namespace

#pragma GCC diagnostic pop
