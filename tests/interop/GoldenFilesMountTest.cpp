// The stored files of the other deliverables through a kl386 mount: the
// golden files and fresh ones made by the library and by the program are
// served plain under the key the key book holds, Blowfish files are seen as
// stored and still decrypt in the program, files of another key are refused;
// and a file created through the mount is the driver's golden file.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"
#include "tests/support/CaseName.h"

#include <cstdlib>
#include <cstring>

namespace interop {
namespace {

using testsupport::readFile;

// What a read through the mount yields: kPlain gives the decrypted text and its length, kAsStored
// the encrypted bytes with their header, and kRefused makes cat fail with "Permission denied".
enum class Served { kPlain, kAsStored, kRefused };
enum class Settings { kKeyBook, kLibraryKey };

struct ThroughTheMountCase {
    const char* name;
    const char* file;
    Settings settings;
    Served served;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ThroughTheMountCase& c, std::ostream* out) { *out << c.name; }

// The library's golden key is a bare key text, which no settings file can
// hold (klctl upper-cases and pads as the key book does): its block is built
// here and handed over through the library's SET_POINTER_TO_REALMODE.
bool loadLibraryKeyBlock(const std::string& control) {
    // The block starts zeroed, so what is not written below stays zero. The 14 bytes of
    // kLibraryKeyText fill offsets 8 to 21, and 22 and 23 remain zero rather than blanks, which
    // keeps the key text bare.
    Bytes block(4096, 0);
    std::memcpy(block.data(), "RwTk3.00", 8);
    std::memcpy(block.data() + 8, kLibraryKeyText, std::strlen(kLibraryKeyText));
    std::memcpy(block.data() + 24, "GOLDEN  ", 8);
    // The length 12 is given because the rule holds a zero byte that would otherwise end the
    // string: one byte 0x01, nine of path, the zero byte and 0xFF. The literal is split after \x01
    // because the C of the path is a hex digit and would be read as part of the escape.
    const std::string rule("\x01" "C:\\SECRET\0\xFF", 12);
    std::memcpy(block.data() + 45, rule.data(), rule.size());
    ::setenv("KL386_CONTROL", control.c_str(), 1);
    // The library runs inside the test process, so it can see KL386_CONTROL only through setenv;
    // the fixture's environment map reaches child programs alone. Success needs both a return of 0
    // here and 0xFF from IS_TSR_ACTIVE, which is not asked when the first call fails.
    return SET_POINTER_TO_REALMODE(block.data(), static_cast<uint32_t>(block.size())) == 0 && IS_TSR_ACTIVE() == 0xFF;
}

class GoldenFileThroughTheMount : public MountTest, public testing::WithParamInterface<ThroughTheMountCase> {};

// Copies the golden file straight into the source directory before the mount starts, so the driver
// meets it exactly as its maker left it. The key is loaded once the mount is up, and the outcome
// is then judged by what cat and stat report.
TEST_P(GoldenFileThroughTheMount, IsServedAsItsKeyAndMethodSay) {
    const ThroughTheMountCase& c = GetParam();
    const std::string stored = copyGolden(c.file, source("SECRET"));
    ASSERT_TRUE(startMount());
    if (c.settings == Settings::kKeyBook)
        ASSERT_TRUE(loadSettings(kHarbourSettings));
    else
        ASSERT_TRUE(loadLibraryKeyBlock(environment()["KL386_CONTROL"])) << mountLog();

    // The commands run inside the mount, but "../out" lands in the home directory outside it, so
    // the captured output does not pass through the driver a second time.
    const ToolResult cat = shell("cat SECRET/" + std::string(c.file) + " > ../out", mounted());
    const ToolResult size = shell("stat -c %s SECRET/" + std::string(c.file), mounted());
    switch (c.served) {
    case Served::kPlain:
        ASSERT_EQ(cat.exitCode, 0) << describe(cat) << mountLog();
        EXPECT_EQ(readFile(home.file("out")), readFile(golden("plain.txt")));
        // The size shown must match the bytes served: here the length of the plain text, in the
        // next case that of the whole encrypted file. The newline is the one stat prints.
        EXPECT_EQ(size.output, std::to_string(readFile(golden("plain.txt")).size()) + "\n");
        break;
    case Served::kAsStored:
        ASSERT_EQ(cat.exitCode, 0) << describe(cat) << mountLog();
        EXPECT_EQ(readFile(home.file("out")), readFile(golden(c.file)));
        EXPECT_EQ(size.output, std::to_string(readFile(golden(c.file)).size()) + "\n");
        break;
    case Served::kRefused:
        EXPECT_NE(cat.exitCode, 0);
        EXPECT_NE(cat.errorOutput.find("Permission denied"), std::string::npos) << describe(cat);
        break;
    }
    EXPECT_EQ(readFile(stored), readFile(golden(c.file))) << "reading never changes the stored file";
}

// Two files appear under both keys, plain.txt.vantor and plain.txt.tessaro-vantor. Each is plain
// under its own key and refused under the other, so the refusal comes from the loaded key and not
// from the file. The level 5 file is refused even though its key name and text match the loaded
// block.
INSTANTIATE_TEST_SUITE_P(
    TestData, GoldenFileThroughTheMount,
    testing::Values(
        ThroughTheMountCase{"ProgramWordCipherIsPlain", "plain.txt.tessaro-vantor", Settings::kKeyBook, Served::kPlain},
        ThroughTheMountCase{"DriverFileIsPlain", "plain.txt.kl386", Settings::kKeyBook, Served::kPlain},
        ThroughTheMountCase{"ProgramBlowfishAsStored", "plain.txt.tessaro-blowfish", Settings::kKeyBook,
                            Served::kAsStored},
        ThroughTheMountCase{"LibraryFileOfAnotherKeyRefused", "plain.txt.vantor", Settings::kKeyBook,
                            Served::kRefused},
        ThroughTheMountCase{"LibraryWordCipherIsPlain", "plain.txt.vantor", Settings::kLibraryKey, Served::kPlain},
        ThroughTheMountCase{"LibraryFileOfAnotherLevelRefused", "plain.txt.vantor-level5", Settings::kLibraryKey,
                            Served::kRefused},
        ThroughTheMountCase{"LibraryBlowfishAsStored", "plain.txt.blowfish", Settings::kLibraryKey,
                            Served::kAsStored},
        ThroughTheMountCase{"ProgramFileOfAnotherKeyRefused", "plain.txt.tessaro-vantor", Settings::kLibraryKey,
                            Served::kRefused}),
    testsupport::caseName);

class DriverGoldenFile : public MountTest {};

// Here the driver does the encrypting, as cp writes through the mount. The source file is read
// only after stopMount, when kl386 has finished with it, and is compared whole, header included.
TEST_F(DriverGoldenFile, NewFileCopiedIntoTheMountIsStoredAsBefore) {
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    const ToolResult cp = shell("cp " + shellQuoted(golden("plain.txt")) + " SECRET/plain.txt", mounted());
    ASSERT_EQ(cp.exitCode, 0) << describe(cp) << mountLog();
    ASSERT_TRUE(stopMount());
    EXPECT_EQ(readFile(source("SECRET/plain.txt")), readFile(golden("plain.txt.kl386")));
}

// Fresh files of sizes around the cipher's blocks, made by the library or by
// the program's workflow with the book key, read through the mount by cp and
// at an odd offset by dd.
struct FreshCase {
    const char* name;
    // True encrypts through the program's workflow, which looks the key up by name in the key
    // book; false calls the library with the key text itself.
    bool byProgram;
    std::size_t size;
};

void PrintTo(const FreshCase& c, std::ostream* out) { *out << c.name; }

class FreshFileThroughTheMount : public MountTest, public testing::WithParamInterface<FreshCase> {};

// Encrypts the file in place before mounting, then reads it back once in full and once from the
// middle. Both makers use the word cipher, since a Blowfish file would come through as stored.
TEST_P(FreshFileThroughTheMount, ReadsPlainWithOrdinaryPrograms) {
    const FreshCase& c = GetParam();
    useGoldenKeyBook();
    const Bytes plain = testsupport::patternBytes(c.size, static_cast<std::uint32_t>(c.size));
    const std::string stored = source("SECRET/file.bin");
    testsupport::writeFile(stored, plain);
    if (c.byProgram) {
        const WorkflowRun run =
            encryptWithProgram(stored, home.file("KEYS.DAT"), kGoldenPassword, kGoldenKeyName, Method::kWordCipher);
        ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;
    } else {
        // The library gets the text in the upper-cased, blank-padded form the key book holds, so
        // that it fits the key loaded from kHarbourSettings.
        ASSERT_TRUE(encryptWithLibrary(stored, kGoldenKeyText, kGoldenKeyName, 0, Method::kWordCipher));
    }
    const Bytes before = readFile(stored);
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));

    const ToolResult cp = shell("cp SECRET/file.bin ../copy.bin", mounted());
    ASSERT_EQ(cp.exitCode, 0) << describe(cp) << mountLog();
    EXPECT_EQ(readFile(home.file("copy.bin")), plain);
    // For 25001 bytes the read covers 10200 to 10276 and so crosses the 10240 boundary. For 10240
    // bytes it starts 40 bytes before the end, and for one byte the offset is 1 / 2 = 0.
    const std::size_t offset = c.size > 10200 ? 10200 : c.size / 2;
    const ToolResult dd = shell("dd if=SECRET/file.bin of=../part.bin bs=1 skip=" + std::to_string(offset) +
                                    " count=77 status=none",
                                mounted());
    ASSERT_EQ(dd.exitCode, 0) << describe(dd);
    // dd stops at the end of the file without an error, so fewer than 77 bytes may arrive: 40 for
    // the 10240-byte file and 1 for the one-byte file. The offset is below the size in each case,
    // so the subtraction cannot wrap.
    const std::size_t count = std::min<std::size_t>(77, c.size - offset);
    EXPECT_EQ(readFile(home.file("part.bin")), Bytes(plain.begin() + offset, plain.begin() + offset + count));
    EXPECT_EQ(readFile(stored), before);
}

INSTANTIATE_TEST_SUITE_P(Makers, FreshFileThroughTheMount,
                         testing::Values(FreshCase{"LibraryOneByte", false, 1},
                                         FreshCase{"LibraryOneBlock", false, 10240},
                                         FreshCase{"LibraryOddLength", false, 25001},
                                         FreshCase{"ProgramOneByte", true, 1},
                                         FreshCase{"ProgramOneBlock", true, 10240},
                                         FreshCase{"ProgramOddLength", true, 25001}),
                         testsupport::caseName);

class ProgramBlowfishFile : public MountTest {};

TEST_F(ProgramBlowfishFile, IsSeenAsStoredThroughTheMountAndStillDecrypts) {
    useGoldenKeyBook();
    const std::string stored = source("SECRET/letter.txt");
    testsupport::writeFile(stored, testsupport::patternBytes(12345, 3));
    const Bytes plain = readFile(stored);
    const ToolResult encrypt = tessaro({"/E", "/K=HARBOUR", "letter.txt"}, source("SECRET"));
    ASSERT_EQ(encrypt.exitCode, 0) << describe(encrypt, source("SECRET/tessaro.rep"));
    const Bytes encrypted = readFile(stored);
    // Makes sure the run really produced a Blowfish file; a word cipher file would be served plain
    // and the comparison below would fail for the wrong reason.
    ASSERT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_BLOWFISH);

    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    const ToolResult cp = shell("cp SECRET/letter.txt ../letter.txt", mounted());
    ASSERT_EQ(cp.exitCode, 0) << describe(cp) << mountLog();
    EXPECT_EQ(readFile(home.file("letter.txt")), encrypted) << "a Blowfish file is never served";
    ASSERT_TRUE(stopMount());

    // The copy taken through the mount and the stored file both decrypt.
    for (const std::string& directory : {home.path().string(), source("SECRET")}) {
        // tessaro decrypts in place, so each directory's letter.txt is replaced by its plain text
        // and can be compared directly.
        const ToolResult decrypt = tessaro({"/D", "letter.txt"}, directory);
        ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, directory + "/tessaro.rep");
        EXPECT_EQ(readFile(directory + "/letter.txt"), plain) << directory;
    }
}

}  // namespace
}  // namespace interop
