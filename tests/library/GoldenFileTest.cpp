// The stored files in tests/data: a plain file and its two encryptions as
// the library writes them. Today's library must read them and make them
// again byte for byte, so files already stored keep opening.

#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"

#include <cstring>
#include <filesystem>

namespace {

using librarytest::keyNameField;
using librarytest::LibraryFiles;
using testsupport::Bytes;
using testsupport::readFile;

// Each stored file goes through three checks: its header fields read back, its body decrypts to
// plain.txt, and plain.txt encrypted afresh gives the stored file. The two checks that change a
// file work on a copy in the fixture's private directory. In both, the cipher works on the body
// alone, so the header comes off before decrypting and goes on after encrypting.
const std::string kData = TESSARO_TEST_DATA;
const char* const kKeyText = "harbour lights";

struct GoldenCase {
    const char* file;
    // The result expected from CHECKMARK, 20 or 40, which also picks the cipher: 20 takes the word
    // pass, 40 the Blowfish pass.
    int mark;
    const std::uint8_t* methodMark;
    std::uint8_t level;
};

class GoldenFile : public LibraryFiles, public testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenFile, HeaderReadsBack) {
    const std::string golden = kData + "/" + GetParam().file;
    EXPECT_EQ(CHECKMARK(golden.c_str()), GetParam().mark);
    char name[17];
    ASSERT_EQ(GETFILEKEY(golden.c_str(), name), 0);
    EXPECT_EQ(std::string(name, 8), "GOLDEN  ");
    std::int16_t word = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(golden.c_str(), &word), 0);
    EXPECT_EQ(word, CONVERT_TO_WORD(kKeyText));
    // Starts at a value no case uses, so a call that returned 0 without writing would fail for
    // levels 0 and 5 alike.
    std::uint8_t level = 0xFF;
    ASSERT_EQ(GET_FILE_SUBKEY(golden.c_str(), &level), 0);
    EXPECT_EQ(level, GetParam().level);
}

TEST_P(GoldenFile, DecryptsToThePlainFile) {
    const std::string copy = make("copy", readFile(kData + "/" + GetParam().file));
    ASSERT_EQ(REMOVEHEADER(copy.c_str()), 0);
    const std::uint8_t level = GetParam().level;
    if (GetParam().mark == 20) {
        // The word pass has no direction argument: the same call that encrypted the body undoes
        // it, while BF_ENCRYPTION takes 0 as its last argument to decrypt.
        ASSERT_EQ(ENCRYPTION_BY_WORD(copy.c_str(), CONVERT_TO_WORD(kKeyText), &level), 0);
    } else {
        ASSERT_EQ(BF_ENCRYPTION(copy.c_str(), kKeyText, level, 0), 0);
    }
    EXPECT_EQ(readFile(copy), readFile(kData + "/plain.txt"));
}

TEST_P(GoldenFile, EncryptingThePlainFileGivesTheSameBytes) {
    const std::string copy = make("copy", readFile(kData + "/plain.txt"));
    const std::uint8_t level = GetParam().level;
    if (GetParam().mark == 20) {
        ASSERT_EQ(ENCRYPTION_BY_WORD(copy.c_str(), CONVERT_TO_WORD(kKeyText), &level), 0);
    } else {
        ASSERT_EQ(BF_ENCRYPTION(copy.c_str(), kKeyText, level, 1), 0);
    }
    ASSERT_EQ(ADDHEADER(copy.c_str(), keyNameField("GOLDEN"), &level, GetParam().methodMark, CONVERT_TO_WORD(kKeyText)),
              0);
    EXPECT_EQ(readFile(copy), readFile(kData + "/" + GetParam().file));
}

std::string goldenFileName(const testing::TestParamInfo<GoldenFile::ParamType>& info) {
    return testsupport::identifierFrom(info.param.file);
}

INSTANTIATE_TEST_SUITE_P(Methods, GoldenFile,
                         testing::Values(GoldenCase{"plain.txt.vantor", 20, librarytest::kWordMark, 0},
                                         GoldenCase{"plain.txt.vantor-level5", 20, librarytest::kWordMark, 5},
                                         GoldenCase{"plain.txt.blowfish", 40, librarytest::kBlowfishMark, 0}),
                         goldenFileName);

}  // namespace
