#include "program/core/CommandLine.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using core::CommandSettings;

// One row of the table, filled by position, so a new field or a changed order means editing each
// row below.
struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    // Decides what "/L=3" is: a level when true, a file spec when false.
    bool monitor;
    // 0 after "/E", 1 after "/D", and kModeNone when no argument sets a mode. With both given, the
    // first wins.
    int mode;
    // Upper-cased and padded with spaces to eight characters, so "abc" is expected as "ABC" and
    // five spaces. Empty when no key was taken.
    std::string keyName;
    int level;
    std::vector<std::string> specs;
    std::string password;
    // A space precedes each echoed argument, and password arguments are left out whole: "/D",
    // "/P=secret", "f" gives " /D f".
    std::string echo;
};

// Paths that "exist" for these cases.
const std::set<std::string> kExisting = {"-Evil.txt", "/Ex", "/Data", "/P=planted"};

class ParseCommandLineTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTable, FillsTheSettings) {
    const ParseCase& c = GetParam();
    // The views borrow the strings held by the test parameter, which outlives this test body.
    std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    // Matches whole strings, so "/Data" exists here but "/Data/x.txt" does not. The latter must
    // become a file spec without help from the look-up.
    const CommandSettings s = core::ParseCommandLine(views, c.monitor, [](std::string_view path) {
        return kExisting.count(std::string(path)) > 0;
    });
    EXPECT_EQ(s.CmdMode, c.mode);
    EXPECT_EQ(s.CmdKeyName, c.keyName);
    EXPECT_EQ(s.CmdLevel, c.level);
    EXPECT_EQ(s.CmdFileSpecs, c.specs);
    EXPECT_EQ(std::string(s.CmdPassword.view()), c.password);
    EXPECT_EQ(s.CmdEcho, c.echo);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLineTable,
    ::testing::Values(
        ParseCase{"EncryptKeyAndPattern", {"/E", "/K=abc", "*.TXT"}, false, 0, "ABC     ", 0, {"*.TXT"}, "",
                  " /E /K=abc *.TXT"},
        ParseCase{"DashSpelling", {"-e", "-k=abc", "a.txt"}, false, 0, "ABC     ", 0, {"a.txt"}, "",
                  " -e -k=abc a.txt"},
        ParseCase{"RestOfModeOptionIgnored", {"/ENCRYPT", "x"}, false, 0, "", 0, {"x"}, "", " /ENCRYPT x"},
        ParseCase{"FirstModeWins", {"/D", "file", "/E"}, false, 1, "", 0, {"file"}, "", " /D file /E"},
        ParseCase{"FirstKeyWins", {"/E", "/K=one", "/K=two", "f"}, false, 0, "ONE     ", 0, {"f"}, "",
                  " /E /K=one /K=two f"},
        ParseCase{"NineCharacterKeyIgnored", {"/E", "/K=abcdefghi", "f"}, false, 0, "", 0, {"f"}, "",
                  " /E /K=abcdefghi f"},
        ParseCase{"EightCharacterKeyTaken", {"/E", "/K=abcdefgh", "f"}, false, 0, "ABCDEFGH", 0, {"f"}, "",
                  " /E /K=abcdefgh f"},
        ParseCase{"EmptyKeyIgnored", {"/E", "/K=", "f"}, false, 0, "", 0, {"f"}, "", " /E /K= f"},
        ParseCase{"PasswordUpperCasedAndNotEchoed", {"/D", "/P=secret", "f"}, false, 1, "", 0, {"f"}, "SECRET",
                  " /D f"},
        ParseCase{"DashPasswordNotEchoed", {"/D", "-p=Se/cret", "f"}, false, 1, "", 0, {"f"}, "SE/CRET", " /D f"},
        ParseCase{"LevelWithMonitor", {"/E", "/L=7", "f"}, true, 0, "", 7, {"f"}, "", " /E /L=7 f"},
        ParseCase{"LevelWithLetterIsZero", {"/E", "/L=1x", "f"}, true, 0, "", 0, {"f"}, "", " /E /L=1x f"},
        ParseCase{"LevelOfFourDigitsIgnored", {"/E", "/L=1234", "f"}, true, 0, "", 0, {"f"}, "", " /E /L=1234 f"},
        ParseCase{"LevelWithoutMonitorIsAFileSpec", {"/E", "/L=3", "f"}, false, 0, "", 0, {"/L=3", "f"}, "",
                  " /E /L=3 f"},
        ParseCase{"EverySpecKeptInOrder", {"a.txt", "/E", "b.txt", "c.txt"}, false, 0, "", 0,
                  {"a.txt", "b.txt", "c.txt"}, "", " a.txt /E b.txt c.txt"},
        ParseCase{"AbsolutePathIsNeverAnOption", {"/D", "/Data/x.txt", "/etc/x"}, false, 1, "", 0,
                  {"/Data/x.txt", "/etc/x"}, "", " /D /Data/x.txt /etc/x"},
        ParseCase{"ExistingPathIsNeverAnOption", {"/D", "/Ex", "-Evil.txt"}, false, 1, "", 0, {"/Ex", "-Evil.txt"},
                  "", " /D /Ex -Evil.txt"},
        ParseCase{"ExistingDirectoryNamedLikeAnOption", {"/E", "/Data", "/K=k"}, false, 0, "K       ", 0,
                  {"/Data"}, "", " /E /Data /K=k"},
        ParseCase{"PasswordNamedLikeAnExistingFileIsStillThePassword", {"/D", "/P=planted", "f"}, false, 1, "", 0,
                  {"f"}, "PLANTED", " /D f"},
        ParseCase{"ControlCharactersOfAnArgumentAreEchoedEscaped", {"/D", "a\nb\x7f"}, false, 1, "", 0,
                  {"a\nb\x7f"}, "", " /D a\\nb\\x7F"},
        ParseCase{"UnknownDashArgumentIsASpec", {"/D", "-x"}, false, 1, "", 0, {"-x"}, "", " /D -x"},
        ParseCase{"NothingGiven", {}, false, CommandSettings::kModeNone, "", 0, {}, "", ""}),
    testsupport::caseName);

// The look-up would hand the secret to the file system (a stat of
// "/P=secret"), where another user's file of that name could be waiting.
TEST(ParseCommandLine, NeverLooksUpAPasswordAsAPath) {
    const std::vector<std::string_view> arguments{"/D", "/P=secret", "-p=other", "f"};
    // Holds copies of the paths, since a view handed to the callback need not stay valid after the
    // call.
    std::vector<std::string> looked;
    (void)core::ParseCommandLine(arguments, false, [&](std::string_view path) {
        looked.emplace_back(path);
        // Answering false keeps any argument from being taken as an existing path.
        return false;
    });
    for (const std::string& path : looked) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    for (const std::string& path : looked) EXPECT_EQ(path.find("other"), std::string::npos) << path;
}

// The arguments are char arrays because wiping writes into them, which string literals do not
// allow.
TEST(WipePasswordArguments, OverwritesOnlyThePasswordText) {
    char program[] = "tessaro";
    char mode[] = "/E";
    char password[] = "/p=hunter2";
    char dashPassword[] = "-P=ab";
    char file[] = "/P=dir/file";
    char* argv[] = {program, mode, password, dashPassword, file, nullptr};
    // The count of 5 leaves out the closing null pointer, as in main.
    core::wipePasswordArguments(5, argv);
    EXPECT_STREQ(argv[1], "/E");
    // "hunter2" has seven characters and so has its replacement: the prefix and the length stay as
    // they were.
    EXPECT_STREQ(argv[2], "/p=xxxxxxx");
    EXPECT_STREQ(argv[3], "-P=xx");
    EXPECT_STREQ(argv[4], "/P=xxxxxxxx");  // never echoed, so wiping it loses nothing
}

TEST(PasswordSetting, IsTakenOnceAndLeavesTheEnvironment) {
    ::setenv("TESSARO_PASSWORD", "from-env", 1);
    // Taking the setting also removes the variable, so the getenv check must come after this call.
    const platform::Secret password = core::takePasswordSetting();
    EXPECT_EQ(password.view(), "from-env");
    EXPECT_EQ(std::getenv("TESSARO_PASSWORD"), nullptr);
    // A second call finds the variable gone and gives an empty secret.
    EXPECT_TRUE(core::takePasswordSetting().empty());
}

}  // namespace
