// The resident monitor's key across the deliverables: tollgard logs a user on
// with a key word, a group and a communication area in the monitor's own form;
// kl386 takes that area at start-up; the program encrypts with the monitor's
// key; and each reads what the others made.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"

#include <cstring>
#include <unistd.h>

namespace interop {
namespace {

using testsupport::readFile;

constexpr std::uint16_t kMonitorKeyWord = 0x2B67;
constexpr std::uint8_t kGroup = 3;

// The monitor's communication area: the monitor key ("@TGD", the level in
// byte 39, the key word in bytes 8 and 9) and one rule for the driver (its
// attribute byte has bit 0x20) that encrypts new files in C:\SECRET.
Bytes monitorArea() {
    Bytes area(4096, 0);
    std::memcpy(area.data(), "RwTk3.00", 8);
    area[8] = static_cast<std::uint8_t>(kMonitorKeyWord & 0xFF);
    area[9] = static_cast<std::uint8_t>(kMonitorKeyWord >> 8);
    std::memcpy(area.data() + 24, "@TGD", 4);
    area[39] = kGroup;
    const std::string rule("\x01\x20" "C:\\SECRET\0\xFF", 13);
    std::memcpy(area.data() + 45, rule.data(), rule.size());
    return area;
}

class MonitorKey : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped()) return;
        // The key book that the program opens while the monitor is present.
        environment()["TESSARO_TGD_KEY_FILE"] = home.file("KEYS.DAT");
        useGoldenKeyBook();
        testsupport::writeFile(home.file("comm.area"), monitorArea());
        environment()["TOLLGARD_KEY_WORD"] = std::to_string(kMonitorKeyWord);
        const ToolResult logon = tool("tollgard", {"logon", "--group", std::to_string(kGroup), "--comm-area",
                                                   home.file("comm.area")});
        ASSERT_EQ(logon.exitCode, 0) << describe(logon);
    }
    std::uint8_t levelOf(const std::string& path) {
        std::uint8_t level = 0xEE;
        EXPECT_EQ(GET_FILE_SUBKEY(path.c_str(), &level), 0);
        return level;
    }
    std::uint16_t keyWordOf(const std::string& path) {
        std::int16_t word = 0;
        EXPECT_EQ(GET_FILE_KEY_VALUE(path.c_str(), &word), 0);
        return static_cast<std::uint16_t>(word);
    }
};

TEST_F(MonitorKey, ProgramsWordCipherFileIsServedByTheMountThatTookTheMonitorsArea) {
    const Bytes plain = testsupport::patternBytes(20000, 11);
    const std::string stored = source("SECRET/monitor.txt");
    testsupport::writeFile(stored, plain);
    const MonitorUser user{kMonitorKeyWord, kGroup, false};
    const WorkflowRun run =
        encryptWithProgram(stored, home.file("KEYS.DAT"), kGoldenPassword, "", Method::kWordCipher, &user);
    ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;
    ASSERT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_WORD_CIPHER);
    EXPECT_EQ(keyNameOf(stored).front(), '@');
    EXPECT_EQ(levelOf(stored), kGroup);
    const Bytes encrypted = readFile(stored);

    ASSERT_TRUE(startMount());
    const ToolResult status = tool("klctl", {"status"});
    EXPECT_NE(status.output.find(", on,"), std::string::npos) << "the monitor's area switched the service on: "
                                                              << describe(status);
    const ToolResult cat = shell("cat SECRET/monitor.txt > ../out", mounted());
    ASSERT_EQ(cat.exitCode, 0) << describe(cat) << mountLog();
    EXPECT_EQ(readFile(home.file("out")), plain);
    EXPECT_EQ(readFile(stored), encrypted);
}

// The monitor's data-area file can be cut short by anyone who may write it
// (tollgard, the user) while kl386 runs. The driver reads the privilege bit
// from it at every load: a short area is no monitor to ask, the load leaves
// the service off, and nothing ends the daemon (a mapping of the file killed
// it with SIGBUS here).
TEST_F(MonitorKey, AreaFileCutShortUnderARunningDriverEndsNothing) {
    ASSERT_TRUE(startMount());
    for (const off_t length : {off_t{200}, off_t{0}}) {
        ASSERT_EQ(::truncate(home.file("tollgard.area").c_str(), length), 0);
        (void)loadSettings(kHarbourSettings);
        const ToolResult status = tool("klctl", {"status"});
        EXPECT_EQ(status.exitCode, 0) << "cut to " << length << ": " << describe(status) << mountLog();
        EXPECT_NE(status.output.find("service present"), std::string::npos) << describe(status);
        const ToolResult list = shell("ls SECRET", mounted());
        EXPECT_EQ(list.exitCode, 0) << "cut to " << length << ": " << describe(list) << mountLog();
    }
    EXPECT_TRUE(stopMount());
}

TEST_F(MonitorKey, ProgramsFileOfAnotherGroupIsRefusedByTheMount) {
    // A privileged user may encrypt at any group; the driver serves only its
    // area's level.
    const std::string stored = source("SECRET/group7.txt");
    testsupport::writeFile(stored, testsupport::bytesOf("group seven\n"));
    const MonitorUser privileged{kMonitorKeyWord, 7, true};
    const WorkflowRun run =
        encryptWithProgram(stored, home.file("KEYS.DAT"), kGoldenPassword, "", Method::kWordCipher, &privileged);
    ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;
    ASSERT_EQ(levelOf(stored), 7);
    const Bytes encrypted = readFile(stored);

    ASSERT_TRUE(startMount());
    const ToolResult cat = shell("cat SECRET/group7.txt", mounted());
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_NE(cat.errorOutput.find("Permission denied"), std::string::npos) << describe(cat) << mountLog();
    EXPECT_EQ(readFile(stored), encrypted);
}

TEST_F(MonitorKey, FileCreatedThroughTheMountDecryptsInTheProgramOfTheSameGroup) {
    ASSERT_TRUE(startMount());
    const std::string text = "minutes of the harbour board\nmonitor key, group 3\n";
    const ToolResult write = shell("printf '%s' " + shellQuoted(text) + " > SECRET/minutes.txt", mounted());
    ASSERT_EQ(write.exitCode, 0) << describe(write) << mountLog();
    ASSERT_TRUE(stopMount());

    const std::string stored = source("SECRET/minutes.txt");
    ASSERT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_WORD_CIPHER);
    EXPECT_EQ(keyNameOf(stored).substr(0, 4), "@TGD");
    EXPECT_EQ(levelOf(stored), kGroup);
    EXPECT_EQ(keyWordOf(stored), kMonitorKeyWord) << "the header holds the word as the monitor gave it";
    EXPECT_EQ(decryptWithLibrary(stored, home.file("scratch"), kMonitorKeyWord, kGroup), testsupport::bytesOf(text));

    const ToolResult decrypt = tessaro({"/D", "minutes.txt"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_EQ(readFile(stored), testsupport::bytesOf(text));
}

TEST_F(MonitorKey, ProgramsMonitorBlowfishFileIsSeenAsStoredAndDecryptsAgain) {
    const Bytes plain = testsupport::patternBytes(5000, 5);
    const std::string stored = source("SECRET/bf.txt");
    testsupport::writeFile(stored, plain);
    const ToolResult encrypt = tessaro({"/E", "bf.txt"}, source("SECRET"));
    ASSERT_EQ(encrypt.exitCode, 0) << describe(encrypt, source("SECRET/tessaro.rep"));
    ASSERT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(levelOf(stored), kGroup) << "a user who is not privileged encrypts at his own group";
    const Bytes encrypted = readFile(stored);

    ASSERT_TRUE(startMount());
    const ToolResult cat = shell("cat SECRET/bf.txt > ../out", mounted());
    ASSERT_EQ(cat.exitCode, 0) << describe(cat) << mountLog();
    EXPECT_EQ(readFile(home.file("out")), encrypted);
    ASSERT_TRUE(stopMount());

    const ToolResult decrypt = tessaro({"/D", "bf.txt"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_EQ(readFile(stored), plain);
}

}  // namespace
}  // namespace interop
