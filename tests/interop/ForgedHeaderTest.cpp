// Stored files that look encrypted but are not what any deliverable makes: a
// cut header, a header naming an unknown key, a key word that does not fit
// the named key, a Blowfish body that is no whole number of blocks. Through
// the mount they are seen as stored or refused; tessaro refuses them with a
// message; neither changes a byte of them.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"
#include "tests/support/CaseName.h"

#include <cstring>
#include <filesystem>
#include <ostream>

namespace interop {
namespace {

using testsupport::readFile;

enum class ThroughMount { kAsStored, kRefused };

struct ForgedCase {
    const char* name;
    Bytes (*make)();
    ThroughMount mount;
    const char* message;  // what tessaro reports
};

void PrintTo(const ForgedCase& c, std::ostream* out) { *out << c.name; }

Bytes goldenWordCipherFile() { return readFile(golden("plain.txt.tessaro-vantor")); }

Bytes cutHeader() {
    Bytes bytes = goldenWordCipherFile();
    bytes.resize(30);
    return bytes;
}
Bytes unknownKeyName() {
    Bytes bytes = goldenWordCipherFile();
    std::memcpy(bytes.data() + 8, "NOBODY  ", 8);
    return bytes;
}
Bytes wrongKeyWord() {
    Bytes bytes = goldenWordCipherFile();
    bytes[28] ^= 0x01;
    return bytes;
}
Bytes brokenBlowfishBody() {
    Bytes bytes = readFile(golden("plain.txt.tessaro-blowfish"));
    bytes.insert(bytes.end() - 1, 0x55);  // one byte more before the count byte
    return bytes;
}

class ForgedStoredFile : public MountTest, public testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedStoredFile, IsNeitherServedNorDecryptedAndStaysAsItWas) {
    const ForgedCase& c = GetParam();
    useGoldenKeyBook();
    const Bytes forged = c.make();
    const std::string stored = source("SECRET/forged.txt");
    testsupport::writeFile(stored, forged);

    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    const ToolResult cat = shell("cat SECRET/forged.txt > ../out", mounted());
    if (c.mount == ThroughMount::kAsStored) {
        ASSERT_EQ(cat.exitCode, 0) << describe(cat) << mountLog();
        EXPECT_EQ(readFile(home.file("out")), forged);
    } else {
        EXPECT_NE(cat.exitCode, 0);
        EXPECT_NE(cat.errorOutput.find("Permission denied"), std::string::npos) << describe(cat);
    }
    ASSERT_TRUE(stopMount());

    const ToolResult decrypt = tessaro({"/D", "forged.txt"}, source("SECRET"));
    EXPECT_EQ(decrypt.exitCode, 1) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_NE(readText(source("SECRET/tessaro.rep")).find(c.message), std::string::npos)
        << readText(source("SECRET/tessaro.rep"));
    EXPECT_EQ(readFile(stored), forged);
    for (const auto& entry : std::filesystem::directory_iterator(source("SECRET")))
        EXPECT_TRUE(entry.path() == stored || entry.path().filename() == "tessaro.rep") << "left: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ForgedStoredFile,
    testing::Values(ForgedCase{"CutHeader", cutHeader, ThroughMount::kAsStored, "Decryption Error !"},
                    ForgedCase{"UnknownKeyName", unknownKeyName, ThroughMount::kRefused, "Missing Key !"},
                    ForgedCase{"WrongKeyWord", wrongKeyWord, ThroughMount::kRefused, "Invalid Key !"},
                    ForgedCase{"BrokenBlowfishBody", brokenBlowfishBody, ThroughMount::kAsStored,
                               "Decryption Error !"}),
    testsupport::caseName);

}  // namespace
}  // namespace interop
