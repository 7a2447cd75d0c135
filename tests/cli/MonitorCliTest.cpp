// tessaro with the resident monitor logged on through tollgard: the monitor's
// key and group are used when no book key is named.

#include "library/include/korveld.h"
#include "tests/cli/TessaroRunner.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

namespace {

using testsupport::Bytes;

// Sets up a key file holding ABC, a work directory and the path of the monitor's area file.
// logOn() fills that area, and tessaro finds it through the same TOLLGARD_AREA value.
class MonitorCli : public ::testing::Test {
protected:
    MonitorCli() : runner(home.path().string()) {
        clitest::makeKeyFile(runner.keyFile(), "Secret1", {{"ABC", "VALUE-OF-ABC"}});
        runner.environment()["TESSARO_PASSWORD"] = "Secret1";
        runner.environment()["TOLLGARD_AREA"] = home.file("tollgard.area");
        std::filesystem::create_directory(home.file("work"));
    }
    // Logs a user on to the monitor substitute.
    void logOn(const std::vector<std::string>& options) {
        // The variables stand before the command, so they reach this one child only and the test's
        // own environment stays as it is.
        std::string command = "TOLLGARD_KEY_WORD=0x5A5A TOLLGARD_AREA='" + home.file("tollgard.area") + "' '" +
                              TOLLGARD_BINARY + "' logon";
        for (const auto& option : options) command += " " + option;
        command += " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // A failed ASSERT ends logOn() only: the test is marked failed, but the caller goes on
        // with its next line.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }
    std::uint8_t levelOf(const std::string& path) {
        // None of the expected levels is 0xEE, so a level that was not filled in shows as a
        // mismatch.
        std::uint8_t level = 0xEE;
        EXPECT_EQ(GET_FILE_SUBKEY(path.c_str(), &level), 0);
        return level;
    }

    // Must stay before runner: members are built in this order, and runner is given home's path.
    testsupport::TempDir home;
    clitest::TessaroRunner runner;
};

struct GroupCase {
    const char* name;
    std::vector<std::string> logon;
    std::string levelArgument;
    int level;
};

class MonitorGroup : public MonitorCli, public ::testing::WithParamInterface<GroupCase> {};

// Neither run is given a key name. The encrypted file must show "@" instead of ABC, the word set
// at logon and the permitted group, and /D must give the original bytes back.
TEST_P(MonitorGroup, EncryptsWithTheMonitorKeyAndTheAllowedGroup) {
    logOn(GetParam().logon);
    const std::string file = home.file("work/m.txt");
    testsupport::writeFile(file, testsupport::patternBytes(3000, 1));
    const Bytes original = testsupport::readFile(file);
    const auto result = runner.run({"/E", GetParam().levelArgument, "m.txt"}, home.file("work"));
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput << clitest::readText(home.file("work/tessaro.rep"));
    char key[17] = {};
    GETFILEKEY(file.c_str(), key);
    EXPECT_STREQ(key, "@");
    EXPECT_EQ(levelOf(file), GetParam().level);
    int16_t word = 0;
    GET_FILE_KEY_VALUE(file.c_str(), &word);
    // Compared unsigned, since a word above 0x7FFF would come back negative in an int16_t.
    EXPECT_EQ(static_cast<std::uint16_t>(word), 0x5A5A);

    EXPECT_EQ(runner.run({"/D", "m.txt"}, home.file("work")).exitCode, 0);
    EXPECT_EQ(testsupport::readFile(file), original);
}

// A privileged user gets 7 for 7 and 15 for 99; the other user asks for 7 and still gets his own
// 5.
INSTANTIATE_TEST_SUITE_P(
    Users, MonitorGroup,
    ::testing::Values(GroupCase{"PrivilegedChoosesTheGroup", {"--group", "2", "--privileged"}, "/L=7", 7},
                      GroupCase{"PrivilegedAboveFifteenGetsFifteen", {"--group", "2", "--privileged"}, "-l=99", 15},
                      GroupCase{"OtherUserGetsHisOwnGroup", {"--group", "5"}, "/L=7", 5}),
    testsupport::caseName);

TEST_F(MonitorCli, MonitorFileAfterLogOffIsMissingTollgard) {
    logOn({"--group", "3"});
    const std::string file = home.file("work/m.txt");
    testsupport::writeFile(file, testsupport::patternBytes(3000, 1));
    ASSERT_EQ(runner.run({"/E", "m.txt"}, home.file("work")).exitCode, 0);
    const Bytes encrypted = testsupport::readFile(file);
    // Clears the report of the /E run, so the text read below can only come from /D.
    std::filesystem::remove(home.file("work/tessaro.rep"));
    std::filesystem::remove(home.file("tollgard.area"));  // what logoff does

    const auto result = runner.run({"/D", "m.txt"}, home.file("work"));
    EXPECT_EQ(result.exitCode, 1);
    const std::string report = clitest::readText(home.file("work/tessaro.rep"));
    EXPECT_NE(report.find(file + "\n\rMissing Tollgard !\r\n---------\r\n"), std::string::npos) << report;
    EXPECT_EQ(testsupport::readFile(file), encrypted);
}

}  // namespace
