// Tessaro run on files through a kl386 mount: its start signal exempts its
// process, so it works on the files as stored, until its own end signal.
// Every program's signals reach every kl386 mount, but another tessaro
// starting or ending meanwhile changes nothing for this one.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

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

// A long run of one tessaro, with short runs of others starting and ending
// meanwhile on the same mount: the long run keeps working on the files as
// stored to its end.
TEST_F(ProgramThroughTheMount, ALongRunKeepsItsViewWhileOtherRunsComeAndGo) {
    useGoldenKeyBook();
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    ASSERT_EQ(shell("printf 'plain\\n' > open.txt", mounted()).exitCode, 0) << mountLog();
    // A long run on a fast machine may end before a short one has begun and
    // ended beside it: then the round is tried again with more files.
    int shortRunsMeanwhile = 0;
    for (int files = 250, round = 0; shortRunsMeanwhile == 0 && round < 3; files *= 4, ++round) {
        const std::string dir = "SECRET/round" + std::to_string(round);
        ASSERT_EQ(shell("mkdir " + dir + " && for i in $(seq 1 " + std::to_string(files) + "); do printf 'file %s\\n' $i > " +
                            dir + "/f$i.txt; done",
                        mounted())
                      .exitCode,
                  0)
            << mountLog();
        ASSERT_EQ(CHECKMARK(source(dir + "/f1.txt").c_str()), KORVELD_MARK_WORD_CIPHER);

        auto longRun = std::async(std::launch::async, [&] { return tessaro({"/D", "*.txt"}, mounted(dir)); });
        while (longRun.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            const ToolResult encrypt = tessaro({"/E", "/K=HARBOUR", "open.txt"}, mounted());
            const ToolResult decrypt = tessaro({"/D", "open.txt"}, mounted());
            ASSERT_EQ(encrypt.exitCode, 0) << describe(encrypt, mounted("tessaro.rep"));
            ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, mounted("tessaro.rep"));
            if (longRun.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++shortRunsMeanwhile;
        }
        const ToolResult result = longRun.get();
        EXPECT_EQ(result.exitCode, 0) << describe(result, mounted(dir + "/tessaro.rep"));
        int plain = 0;
        for (int i = 1; i <= files; ++i)
            if (CHECKMARK(source(dir + "/f" + std::to_string(i) + ".txt").c_str()) == KORVELD_MARK_NONE) ++plain;
        EXPECT_EQ(plain, files) << "files the long run took for decrypted while another run came and went";
    }
    EXPECT_GT(shortRunsMeanwhile, 0) << "no short run began and ended during the long one";
}

}  // namespace
}  // namespace interop
