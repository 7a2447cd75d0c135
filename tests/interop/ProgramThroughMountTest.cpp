// Tessaro run on files through a kl386 mount: its start signal exempts its
// process, so it works on the files as stored. The driver keeps one exempt
// process per mount and every program's start or end signal reaches every
// kl386 mount, so another tessaro starting or ending anywhere on the machine
// meanwhile takes the exemption away: these tests run alone.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"

#include <filesystem>

namespace interop {
namespace {

using testsupport::readFile;

class ProgramThroughTheMount : public MountTest {};

TEST_F(ProgramThroughTheMount, WorksOnTheFilesAsStored) {
    useGoldenKeyBook();
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    ASSERT_EQ(shell("printf 'made through the mount\\n' > SECRET/made.txt && printf 'plain\\n' > open.txt",
                    mounted()).exitCode,
              0)
        << mountLog();
    ASSERT_EQ(CHECKMARK(source("SECRET/made.txt").c_str()), KORVELD_MARK_WORD_CIPHER);

    // While it runs, the program's own opens through the mount are not
    // served: it decrypts the stored file and encrypts the plain one.
    const ToolResult decrypt = tessaro({"/D", "made.txt"}, mounted("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, mounted("SECRET/tessaro.rep"));
    EXPECT_EQ(readText(source("SECRET/made.txt")), "made through the mount\n") << "the stored file is plain now";
    const ToolResult encrypt = tessaro({"/E", "/K=HARBOUR", "open.txt"}, mounted());
    ASSERT_EQ(encrypt.exitCode, 0) << describe(encrypt, mounted("tessaro.rep"));
    EXPECT_EQ(CHECKMARK(source("open.txt").c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(readFile(mounted("open.txt")), readFile(source("open.txt"))) << "a Blowfish file is seen as stored";
    for (const char* backup : {"SECRET/made.enc", "open.dec"})
        EXPECT_FALSE(std::filesystem::exists(source(backup))) << backup << " is left";
}

}  // namespace
}  // namespace interop
