// The golden files of tests/data read by the deliverables that did not make
// them: the key tool's key book in the program's login and in the library,
// every encrypted golden file in the library and in the program, and the
// program making today exactly the bytes it made then.

#include "library/include/korveld.h"
#include "tests/interop/InteropFixture.h"
#include "tests/support/CaseName.h"

#include <filesystem>

namespace interop {
namespace {

using testsupport::readFile;

class GoldenKeyBook : public InteropTest {};

TEST_F(GoldenKeyBook, LibraryDeciphersTheKeyToolsCheckRecordAndKeys) {
    const Bytes plain = decipheredKeyFile(golden("keys-harbour.dat"), kGoldenPassword);
    ASSERT_EQ(plain.size(), 24u + 2 * 24) << "check record and two key records";
    EXPECT_EQ(std::string(plain.begin() + 16, plain.begin() + 24), "GRANTED!");
    EXPECT_EQ(std::string(plain.begin() + 24, plain.end()),
              std::string("HARBOUR ") + kGoldenKeyText + "ANCHOR  ANCHOR CHAIN    ");

    const Bytes wrong = decipheredKeyFile(golden("keys-harbour.dat"), "harbour2");
    EXPECT_NE(std::string(wrong.begin() + 16, wrong.begin() + 24), "GRANTED!");
}

TEST_F(GoldenKeyBook, KeyToolsFileOpensInTheProgramsLoginWhateverTheCaseOfThePassword) {
    useGoldenKeyBook();
    const std::string file = copyGolden("plain.txt.tessaro-vantor", work());
    environment()["TESSARO_PASSWORD"] = "HARBOUR";
    const ToolResult run = tessaro({"/D", "plain.txt.tessaro-vantor"}, work());
    ASSERT_EQ(run.exitCode, 0) << describe(run, work("tessaro.rep"));
    EXPECT_EQ(readFile(file), readFile(golden("plain.txt")));
}

TEST_F(GoldenKeyBook, WrongPasswordFailsTheLoginAndChangesNothing) {
    useGoldenKeyBook();
    const std::string file = copyGolden("plain.txt.tessaro-vantor", work());
    environment()["TESSARO_PASSWORD"] = "harbour2";
    const ToolResult run = tessaro({"/D", "plain.txt.tessaro-vantor"}, work());
    EXPECT_EQ(run.exitCode, 1) << describe(run, work("tessaro.rep"));
    EXPECT_EQ(readFile(file), readFile(golden("plain.txt.tessaro-vantor")));
    EXPECT_EQ(readFile(home.file("KEYS.DAT")), readFile(golden("keys-harbour.dat")));
}

// The key file made by an independent model of the cipher (password
// "tidepool"), read by the key tool and used by the program.
TEST_F(GoldenKeyBook, ModelMadeKeyFileIsListedByTheToolAndKeysTheProgram) {
    std::filesystem::copy_file(golden("keys-tidepool.dat"), home.file("KEYS.DAT"));
    environment()["TESSARO_PASSWORD"] = "tidepool";
    const ToolResult list = tool("tessaro-keys", {"list", "--show-values"});
    ASSERT_EQ(list.exitCode, 0) << describe(list);
    for (const char* shown : {"ALPHA", "FIRST", "BETA", "B2B2B2B2B2B2B2B2", "GAMMA", "GAMMA RAYS"})
        EXPECT_NE(list.output.find(shown), std::string::npos) << shown << " in:\n" << list.output;

    const std::string file = copyGolden("plain.txt", work());
    const ToolResult encrypt = tessaro({"/E", "/K=BETA", "plain.txt"}, work());
    ASSERT_EQ(encrypt.exitCode, 0) << describe(encrypt, work("tessaro.rep"));
    EXPECT_EQ(keyNameOf(file).substr(0, 8), "BETA    ");
    EXPECT_EQ(decryptWithLibrary(file, work("scratch"), "B2B2B2B2B2B2B2B2", 0), readFile(golden("plain.txt")));
}

// One stored encrypted file of tests/data, as each deliverable made it.
struct GoldenCase {
    const char* name;
    const char* file;
    int mark;               // CHECKMARK: 20 word cipher, 40 Blowfish
    const char* keyName;    // the first 8 bytes of the header's key-name field
    const char* keyText;    // what the library decrypts it with
    bool libraryKeyBook;    // the program needs a key book that holds the bare library key text
    std::uint8_t level = 0; // the header's level byte
};

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

const GoldenCase kGoldenFiles[] = {
    {"ProgramBlowfish", "plain.txt.tessaro-blowfish", 40, "HARBOUR ", kGoldenKeyText, false},
    {"ProgramWordCipher", "plain.txt.tessaro-vantor", 20, "HARBOUR ", kGoldenKeyText, false},
    {"DriverNewFile", "plain.txt.kl386", 20, "HARBOUR ", kGoldenKeyText, false},
    {"LibraryWordCipher", "plain.txt.vantor", 20, "GOLDEN  ", kLibraryKeyText, true},
    {"LibraryBlowfish", "plain.txt.blowfish", 40, "GOLDEN  ", kLibraryKeyText, true},
    {"LibraryWordCipherLevel5", "plain.txt.vantor-level5", 20, "GOLDEN  ", kLibraryKeyText, true, 5},
};

class GoldenEncryptedFile : public InteropTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenEncryptedFile, LibraryReadsItsHeaderAndDecryptsItToThePlainText) {
    const GoldenCase& c = GetParam();
    const std::string stored = golden(c.file);
    EXPECT_EQ(CHECKMARK(stored.c_str()), c.mark);
    EXPECT_EQ(keyNameOf(stored).substr(0, 8), c.keyName);
    std::uint8_t level = 0xEE;
    ASSERT_EQ(GET_FILE_SUBKEY(stored.c_str(), &level), 0);
    EXPECT_EQ(level, c.level);
    std::int16_t word = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(stored.c_str(), &word), 0);
    EXPECT_EQ(word, CONVERT_TO_WORD(c.keyText));
    EXPECT_EQ(decryptWithLibrary(stored, work("scratch"), c.keyText, c.level), readFile(golden("plain.txt")));
}

TEST_P(GoldenEncryptedFile, ProgramDecryptsItWithTheKeyBookThatHoldsItsKey) {
    const GoldenCase& c = GetParam();
    if (c.libraryKeyBook) {
        // The library's golden key text is no 16-byte book value; a record
        // padded with zero bytes gives exactly that text, since a zero byte
        // ends a key value.
        writeKeyFile(home.file("KEYS.DAT"), kGoldenPassword, {{kLibraryKeyName, kLibraryKeyText}}, '\0');
    } else {
        useGoldenKeyBook();
    }
    const std::string file = copyGolden(c.file, work());
    const ToolResult run = tessaro({"/D", c.file}, work());
    ASSERT_EQ(run.exitCode, 0) << describe(run, work("tessaro.rep"));
    EXPECT_EQ(readFile(file), readFile(golden("plain.txt")));
    for (const auto& entry : std::filesystem::directory_iterator(work()))
        EXPECT_TRUE(entry.path() == file || entry.path().filename() == "tessaro.rep")
            << "left behind: " << entry.path();
    EXPECT_EQ(readText(work("tessaro.rep")).find(" !"), std::string::npos) << readText(work("tessaro.rep"));
}

INSTANTIATE_TEST_SUITE_P(TestData, GoldenEncryptedFile, testing::ValuesIn(kGoldenFiles),
                         testsupport::caseName);

class RemadeGoldenFile : public InteropTest {};

TEST_F(RemadeGoldenFile, CommandLineRunStillMakesTheProgramsBlowfishFile) {
    useGoldenKeyBook();
    const std::string file = copyGolden("plain.txt", work());
    const ToolResult run = tessaro({"/E", "/K=HARBOUR", "plain.txt"}, work());
    ASSERT_EQ(run.exitCode, 0) << describe(run, work("tessaro.rep"));
    EXPECT_EQ(readFile(file), readFile(golden("plain.txt.tessaro-blowfish")));
}

TEST_F(RemadeGoldenFile, WindowsWordCipherPathStillMakesTheProgramsWordCipherFile) {
    useGoldenKeyBook();
    const std::string file = copyGolden("plain.txt", work());
    const WorkflowRun run =
        encryptWithProgram(file, home.file("KEYS.DAT"), kGoldenPassword, kGoldenKeyName, Method::kWordCipher);
    ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;
    EXPECT_EQ(readFile(file), readFile(golden("plain.txt.tessaro-vantor")));
}

TEST_F(RemadeGoldenFile, LibraryCalledAsTheProgramCallsItMakesTheProgramsFiles) {
    for (const auto& [method, file] : {std::pair{Method::kBlowfish, "plain.txt.tessaro-blowfish"},
                                       std::pair{Method::kWordCipher, "plain.txt.tessaro-vantor"}}) {
        const std::string path = copyGolden("plain.txt", work());
        ASSERT_TRUE(encryptWithLibrary(path, kGoldenKeyText, kGoldenKeyName, 0, method)) << file;
        EXPECT_EQ(readFile(path), readFile(golden(file))) << file;
    }
}

TEST_F(RemadeGoldenFile, ProgramAndDriverHeadersDifferOnlyInTheFieldsNoReaderReads) {
    const Bytes program = headerOf(golden("plain.txt.tessaro-vantor"));
    const Bytes driver = headerOf(golden("plain.txt.kl386"));
    ASSERT_EQ(program.size(), 40u);
    ASSERT_EQ(driver.size(), 40u);
    // Magic, key name, level and key word are the same bytes.
    EXPECT_TRUE(std::equal(program.begin(), program.begin() + 25, driver.begin()));
    EXPECT_TRUE(std::equal(program.begin() + 28, program.begin() + 30, driver.begin() + 28));
    // The driver writes zero bytes into FileCRC, KeyCheck and Trailer; the
    // program's header ends in "000000".
    for (std::size_t offset : {25, 26, 27, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39})
        EXPECT_EQ(driver[offset], 0) << "offset " << offset;
    EXPECT_EQ(std::string(program.begin() + 34, program.end()), "000000");
    // And the bodies are the same word cipher of the same plain text.
    const Bytes a = readFile(golden("plain.txt.tessaro-vantor"));
    const Bytes b = readFile(golden("plain.txt.kl386"));
    EXPECT_TRUE(Bytes(a.begin() + 40, a.end()) == Bytes(b.begin() + 40, b.end()));
}

}  // namespace
}  // namespace interop
