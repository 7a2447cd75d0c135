// The in-place file passes of both methods on real files: the bytes they
// produce, the lengths, and the files they refuse.

#include "library/src/Blowfish.h"
#include "library/src/WordCipher.h"
#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"

#include <thread>

namespace {

using librarytest::LibraryFiles;
using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;

constexpr std::size_t kBlock = 10240;

Bytes wordModel(Bytes data, std::uint16_t keyWord, std::uint8_t level) {
    for (std::size_t p = 0; p < data.size(); ++p) {
        data[p] ^= korveld::wordMaskAt(p, korveld::rotatedKeyOf(keyWord, level));
    }
    return data;
}

// A Blowfish body made from the block cipher and the file rules alone:
// 10240-byte file blocks, block index from 0 in each, the last one padded
// with 0x30 and followed by the plain count.
Bytes blowfishModel(const Bytes& plain, const std::string& key, std::uint8_t level) {
    Bytes keyBytes{level};
    keyBytes.insert(keyBytes.end(), key.begin(), key.end());
    const korveld::Blowfish bf(keyBytes.data(), keyBytes.size(), korveld::KeyBytes::SignExtended);
    Bytes out;
    for (std::size_t at = 0; at < plain.size(); at += kBlock) {
        Bytes block(plain.begin() + static_cast<std::ptrdiff_t>(at),
                    plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), at + kBlock)));
        std::uint8_t pad = 0;
        while (block.size() % 8 != 0) {
            block.push_back(0x30);
            ++pad;
        }
        EXPECT_TRUE(bf.encryptIndexed(block.data(), block.size()));
        out.insert(out.end(), block.begin(), block.end());
        if (at + kBlock > plain.size()) {
            out.push_back(pad);
        }
    }
    return out;
}

class WordPass : public LibraryFiles, public testing::WithParamInterface<std::size_t> {};

TEST_P(WordPass, EqualsOneTransformOfTheWholeFileAndUndoesItself) {
    const Bytes plain = patternBytes(GetParam(), 11);
    const std::string file = make("f", plain);
    const std::uint8_t level = 0x13;
    ASSERT_EQ(ENCRYPTION_BY_WORD(file.c_str(), static_cast<std::int16_t>(0xC0DE), &level), 0);
    EXPECT_EQ(readFile(file), wordModel(plain, 0xC0DE, level));
    ASSERT_EQ(ENCRYPTION_BY_WORD(file.c_str(), static_cast<std::int16_t>(0xC0DE), &level), 0);
    EXPECT_EQ(readFile(file), plain);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WordPass,
                         testing::Values(0, 1, 127, 129, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 100 * kBlock,
                                         100 * kBlock + 5, 250 * kBlock + 7),
                         testsupport::numberedName("Length"));

TEST_F(LibraryFiles, EncryptionByTextUsesTheKeyWordOfTheText) {
    const Bytes plain = patternBytes(3000, 12);
    const std::string byText = make("a", plain);
    const std::string byWord = make("b", plain);
    const std::uint8_t level = 0;
    ASSERT_EQ(ENCRYPTION(byText.c_str(), "harbour", &level), 0);
    ASSERT_EQ(ENCRYPTION_BY_WORD(byWord.c_str(), CONVERT_TO_WORD("harbour"), &level), 0);
    EXPECT_EQ(readFile(byText), readFile(byWord));
    EXPECT_NE(readFile(byText), plain);
}

struct BlowfishLengthCase {
    std::size_t length;
    std::size_t encryptedLength;
};

class BlowfishPass : public LibraryFiles, public testing::WithParamInterface<BlowfishLengthCase> {};

TEST_P(BlowfishPass, EncryptsToTheFormatAndDecryptsBack) {
    const auto [length, encryptedLength] = GetParam();
    const Bytes plain = patternBytes(length, static_cast<std::uint32_t>(length));
    const std::string file = make("f", plain);
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "tide pool", 0x02, 1), 0);
    const Bytes encrypted = readFile(file);
    EXPECT_EQ(encrypted.size(), encryptedLength);
    EXPECT_EQ(encrypted, blowfishModel(plain, "tide pool", 0x02));
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "tide pool", 0x02, 0), 0);
    EXPECT_EQ(readFile(file), plain);
}

std::string blowfishPassName(const testing::TestParamInfo<BlowfishPass::ParamType>& info) {
    return "Length" + std::to_string(info.param.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BlowfishPass,
                         testing::Values(BlowfishLengthCase{1, 9}, BlowfishLengthCase{7, 9}, BlowfishLengthCase{8, 9},
                                         BlowfishLengthCase{9, 17}, BlowfishLengthCase{10232, 10233},
                                         BlowfishLengthCase{10233, 10241}, BlowfishLengthCase{10239, 10241},
                                         BlowfishLengthCase{10240, 10240}, BlowfishLengthCase{10241, 10249},
                                         BlowfishLengthCase{20480, 20480},
                                         BlowfishLengthCase{100 * kBlock + 3, 100 * kBlock + 9},
                                         BlowfishLengthCase{101 * kBlock, 101 * kBlock}),
                         blowfishPassName);

TEST_F(LibraryFiles, BlowfishCountBytes) {
    const std::string eight = make("eight", patternBytes(8, 1));
    ASSERT_EQ(BF_ENCRYPTION(eight.c_str(), "k", 0, 1), 0);
    EXPECT_EQ(readFile(eight).back(), 0);

    const std::string one = make("one", Bytes{0x41});
    ASSERT_EQ(BF_ENCRYPTION(one.c_str(), "k", 0, 1), 0);
    const Bytes body = readFile(one);
    ASSERT_EQ(body.size(), 9U);
    EXPECT_EQ(body.back(), 7);
    const Bytes key{0, 'k'};
    const korveld::Blowfish bf(key.data(), key.size(), korveld::KeyBytes::SignExtended);
    Bytes first(body.begin(), body.begin() + 8);
    ASSERT_TRUE(bf.decryptIndexed(first.data(), first.size()));
    EXPECT_EQ(first, (Bytes{0x41, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30}));

    const std::string edge = make("edge", patternBytes(10233, 2));
    ASSERT_EQ(BF_ENCRYPTION(edge.c_str(), "k", 0, 1), 0);
    EXPECT_EQ(testsupport::fileSize(edge), 10241U);
    EXPECT_EQ(readFile(edge).back(), 7);
}

// The count byte is plain: a forged one must not cut data off the file. The
// pad it counts must decipher to the 0x30 bytes the pass wrote, or the file
// is unsuitable (2) and stays as it was; the true count still decrypts.
TEST_F(LibraryFiles, BlowfishForgedCountByteIsRefusedAndChangesNothing) {
    for (const std::size_t length : {std::size_t{5}, std::size_t{8}, std::size_t{10237}, std::size_t{20481}}) {
        const Bytes plain = testsupport::patternBytes(length, 7);
        const std::string file = make("forged-" + std::to_string(length), plain);
        ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 1), 0);
        Bytes encrypted = testsupport::readFile(file);
        const std::uint8_t truePad = encrypted.back();
        for (std::uint8_t forged = 0; forged <= 7; ++forged) {
            if (forged == truePad) continue;
            Bytes bytes = encrypted;
            bytes.back() = forged;
            testsupport::writeFile(file, bytes);
            // A smaller count leaves pad bytes as data, a larger one would cut
            // data: either way the bytes counted are not all 0x30 ... unless
            // they happen to be, for a smaller count of a true pad.
            const bool stillPad = forged < truePad;
            EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 0), stillPad ? 0 : 2) << length << " count " << int(forged);
            if (!stillPad) {
                EXPECT_EQ(testsupport::readFile(file), bytes) << length << " count " << int(forged);
            }
        }
        testsupport::writeFile(file, encrypted);
        ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 0), 0);
        EXPECT_EQ(testsupport::readFile(file), plain);
    }
}

TEST_F(LibraryFiles, BlowfishBlockIndexRestartsInEveryFileBlock) {
    Bytes plain = patternBytes(2 * kBlock, 3);
    const Bytes same{1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(same.begin(), same.end(), plain.begin());
    std::copy(same.begin(), same.end(), plain.begin() + kBlock);
    std::copy(same.begin(), same.end(), plain.begin() + 8);
    const std::string file = make("f", plain);
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "index", 0, 1), 0);
    const Bytes c = readFile(file);
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 8, c.begin() + kBlock)) << "same index in two file blocks";
    EXPECT_FALSE(std::equal(c.begin(), c.begin() + 8, c.begin() + 8)) << "different index within one block";
}

TEST_F(LibraryFiles, BlowfishLevelByteIsPartOfTheKey) {
    const Bytes plain = patternBytes(500, 4);
    const std::string a = make("a", plain);
    const std::string b = make("b", plain);
    ASSERT_EQ(BF_ENCRYPTION(a.c_str(), "same text", 0, 1), 0);
    ASSERT_EQ(BF_ENCRYPTION(b.c_str(), "same text", 1, 1), 0);
    EXPECT_NE(readFile(a), readFile(b));
}

// Passes one after another in one thread, each with the key it was given:
// texts that are prefixes of each other, the same text at another level,
// high bytes, and a key used again after others.
TEST_F(LibraryFiles, BlowfishPassesInTurnEachUseTheirOwnKey) {
    struct Use {
        std::string key;
        std::uint8_t level;
    };
    const std::vector<Use> uses{{"tide", 0}, {"tide", 1},     {"tide pool", 0}, {"tid", 0},
                                {"tide", 0}, {"\xC0tide", 0}, {"\x40tide", 0},  {"tide pool", 0}};
    const Bytes plain = patternBytes(3 * kBlock + 77, 6);
    for (std::size_t i = 0; i < uses.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string file = make("f" + std::to_string(i), plain);
        ASSERT_EQ(BF_ENCRYPTION(file.c_str(), uses[i].key.c_str(), uses[i].level, 1), 0);
        EXPECT_EQ(readFile(file), blowfishModel(plain, uses[i].key, uses[i].level));
    }
    for (std::size_t i = uses.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        const std::string file = path("f" + std::to_string(i));
        ASSERT_EQ(BF_ENCRYPTION(file.c_str(), uses[i].key.c_str(), uses[i].level, 0), 0);
        EXPECT_EQ(readFile(file), plain);
    }
}

TEST_F(LibraryFiles, BlowfishKeyTextWithHighBytesRoundTrips) {
    const Bytes plain = patternBytes(12345, 5);
    const std::string file = make("f", plain);
    const char key[] = "\xe9t\xe9 \xff\x80";
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), key, 0x8F, 1), 0);
    EXPECT_EQ(readFile(file), blowfishModel(plain, key, 0x8F));
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), key, 0x8F, 0), 0);
    EXPECT_EQ(readFile(file), plain);
}

// The key buffer holds 100 bytes: the level, 98 text bytes and the
// terminator. A longer key text is refused before the file is touched.
TEST_F(LibraryFiles, BlowfishKeyTextLimit) {
    const Bytes plain = patternBytes(1000, 6);
    const std::string file = make("f", plain);
    const std::string longest(98, 'k');
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), longest.c_str(), 0, 1), 0);
    EXPECT_EQ(readFile(file), blowfishModel(plain, longest, 0));
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), longest.c_str(), 0, 0), 0);
    EXPECT_EQ(readFile(file), plain);

    for (const std::size_t length : {99UL, 100UL, 5000UL}) {
        const std::string tooLong(length, 'k');
        EXPECT_EQ(BF_ENCRYPTION(file.c_str(), tooLong.c_str(), 0, 1), 2) << length;
        EXPECT_EQ(BF_ENCRYPTION(file.c_str(), tooLong.c_str(), 0, 0), 2) << length;
        EXPECT_EQ(readFile(file), plain) << length;
    }
}

TEST_F(LibraryFiles, BlowfishRefusesMarkedFiles) {
    for (const char* magic : {"RwTk3.00", "RwTk4.00"}) {
        Bytes bytes = testsupport::bytesOf(magic);
        const Bytes rest = patternBytes(100, 8);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        const std::string file = make("f", bytes);
        EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 1), 2) << magic;
        EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 0), 2) << magic;
        EXPECT_EQ(readFile(file), bytes) << magic;
    }
}

struct BadBodyCase {
    const char* name;
    std::size_t length;
    std::uint8_t countByte;
};

class BlowfishBadBody : public LibraryFiles, public testing::WithParamInterface<BadBodyCase> {};

// A body this pass never wrote: not whole cipher blocks before the count, or
// a count that no padding can have. Found before any block is decrypted.
TEST_P(BlowfishBadBody, DecryptRefusesAndLeavesFileUnchanged) {
    Bytes bytes = patternBytes(GetParam().length, 9);
    bytes[0] = 'x';
    bytes.back() = GetParam().countByte;
    const std::string file = make("f", bytes);
    EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 0), 2);
    EXPECT_EQ(readFile(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BlowfishBadBody,
                         testing::Values(BadBodyCase{"TenBytes", 10, 1},
                                         BadBodyCase{"TwoBlocksAndTen", 2 * kBlock + 10, 0},
                                         BadBodyCase{"CountEight", 17, 8}, BadBodyCase{"CountNegative", 17, 0xFF},
                                         BadBodyCase{"CountLargerThanFile", 1, 3}),
                         testsupport::caseName);

TEST_F(LibraryFiles, BlowfishDecryptOfOneCountByteAfterWholeBlock) {
    // 10239 bytes encrypt to 10240 padded bytes and a count block of 1 byte.
    const Bytes plain = patternBytes(10239, 10);
    const std::string file = make("f", plain);
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "k", 3, 1), 0);
    ASSERT_EQ(testsupport::fileSize(file), 10241U);
    EXPECT_EQ(readFile(file).back(), 1);
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "k", 3, 0), 0);
    EXPECT_EQ(readFile(file), plain);
}

std::string threadKey(int t) {
    std::string key = "key ";
    key += static_cast<char>('0' + t);
    return key;
}

// Each pass has its own cipher state: passes with different keys in several
// threads at once give exactly the bytes of passes run alone.
TEST_F(LibraryFiles, BlowfishPassesInParallelThreadsAreIndependent) {
    constexpr int kThreads = 4;
    const Bytes plain = patternBytes(40 * kBlock + 77, 13);  // big enough for threads inside each pass
    std::vector<Bytes> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected.push_back(blowfishModel(plain, threadKey(t), static_cast<std::uint8_t>(t)));
    }
    std::vector<std::string> files;
    for (int t = 0; t < kThreads; ++t) {
        files.push_back(make(threadKey(t).substr(4), plain));
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = threadKey(t);
            for (int round = 0; round < 20; ++round) {
                const bool encrypt = round % 2 == 0;
                if (BF_ENCRYPTION(files[t].c_str(), key.c_str(), static_cast<std::uint8_t>(t), encrypt ? 1 : 0) != 0 ||
                    testsupport::readFile(files[t]) != (encrypt ? expected[t] : plain)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
