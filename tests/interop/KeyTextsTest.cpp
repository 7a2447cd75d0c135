// One key, typed twice by the user: into the key book with tessaro-keys and
// into the settings file of klctl. Whatever the key's name and value look
// like, the two must turn them into the same bytes, so that files the
// program made are served through the mount and files made through the
// mount open in the program.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"
#include "tests/support/CaseName.h"

namespace interop {
namespace {

using testsupport::bytesOf;
using testsupport::readFile;

struct KeyCase {
    const char* name;
    const char* keyName;  // as the user types it
    const char* value;    // as the user types it
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// Names are upper-cased in the key book; the workflow gets the book's name.
std::string upperCase(std::string text) {
    for (char& ch : text) if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

class SameKeyInBookAndSettings : public MountTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(SameKeyInBookAndSettings, ServesTheProgramsFilesAndMakesFilesTheProgramOpens) {
    const KeyCase& c = GetParam();
    ASSERT_EQ(tool("tessaro-keys", {"init"}).exitCode, 0);
    const ToolResult add = tool("tessaro-keys", {"add", c.keyName}, std::string(c.value) + "\n");
    ASSERT_EQ(add.exitCode, 0) << describe(add);

    const std::string programFile = source("SECRET/program.txt");
    testsupport::writeFile(programFile, bytesOf("made by the program\n"));
    const WorkflowRun run = encryptWithProgram(programFile, home.file("KEYS.DAT"), kGoldenPassword,
                                               upperCase(c.keyName), Method::kWordCipher);
    ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;

    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings("key = \"" + std::string(c.value) + "\"\nkey-name = " + c.keyName +
                             "\nencrypt = C:\\SECRET\n"));
    EXPECT_EQ(readText(mounted("SECRET/program.txt")), "made by the program\n") << mountLog();
    ASSERT_EQ(shell("echo 'made through the mount' > SECRET/mount.txt", mounted()).exitCode, 0) << mountLog();
    ASSERT_TRUE(stopMount());

    const ToolResult decrypt = tessaro({"/D", "mount.txt", "program.txt"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_EQ(readText(source("SECRET/mount.txt")), "made through the mount\n");
    EXPECT_EQ(readText(source("SECRET/program.txt")), "made by the program\n");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SameKeyInBookAndSettings,
    testing::Values(KeyCase{"ShortestValue", "K", "abcd"},
                    KeyCase{"LowerCaseName", "lower", "lower case name"},
                    KeyCase{"LongestNameAndValue", "LONGNAME", "abcdefghijklmnop"},
                    KeyCase{"ValueWithInnerBlanks", "BLANKS", "a  b  c"},
                    KeyCase{"DigitsAndSigns", "SIGNS", "12#$%&*+=?"},
                    KeyCase{"BytesAboveAscii", "UMLAUT", "gr\xc3\xbc\xc3\x9f" "e"}),
    testsupport::caseName);

}  // namespace
}  // namespace interop
