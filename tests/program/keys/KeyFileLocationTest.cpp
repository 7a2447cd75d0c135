/*
 * Checks how the path of the key file is picked from the settings, the monitor's presence and the
 * program's directory. Each case builds a program directory, with or without a KEYS.DAT in it, and
 * hands resolve() a reader that looks names up in the case's own map, so the real environment
 * plays no part. A separate test asks for the running program's directory.
 */
#include "program/keys/KeyFileLocation.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

using keys::KeyFileLocation;

struct LocationCase {
    const char* name;
    bool monitorPresent;
    bool keysBesideProgram;
    // std::less<> lets the reader search with a string_view without building a std::string first.
    std::map<std::string, std::string, std::less<>> settings;
    std::string expected;  // "@PROG@" stands for the program's directory
};

class KeyFilePath : public ::testing::TestWithParam<LocationCase> {};

TEST_P(KeyFilePath, IsChosenFromSettingsMonitorAndProgramDirectory) {
    const auto& c = GetParam();
    testsupport::TempDir programDir;
    if (c.keysBesideProgram) testsupport::writeFile(programDir.file("KEYS.DAT"), testsupport::Bytes(24, 0));
    auto reader = [&](std::string_view name) -> std::optional<std::string> {
        auto it = c.settings.find(name);
        // An absent name gives nullopt, while a name set to "" gives an empty string. Both reach
        // resolve(), which has to treat them alike.
        if (it == c.settings.end()) return std::nullopt;
        return it->second;
    };
    std::string expected = c.expected;
    // The temporary directory is known only once the test runs, after the cases were built, so the
    // six characters of the mark are replaced here.
    if (auto at = expected.find("@PROG@"); at != std::string::npos)
        expected.replace(at, 6, programDir.path().string());
    EXPECT_EQ(KeyFileLocation::resolve(c.monitorPresent, programDir.path().string(), reader), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFilePath,
    ::testing::Values(
        LocationCase{"SettingWinsOverEverything", true, true,
                     {{"TESSARO_KEY_FILE", "/data/my.keys"}, {"HOME", "/home/u"}}, "/data/my.keys"},
        LocationCase{"MonitorPathByDefault", true, true, {{"HOME", "/home/u"}}, "/etc/brume/keys.dat"},
        LocationCase{"MonitorPathFromItsSetting", true, false,
                     {{"TESSARO_TGD_KEY_FILE", "/srv/brume/keys.dat"}}, "/srv/brume/keys.dat"},
        LocationCase{"BesideTheProgramWhenThere", false, true, {{"HOME", "/home/u"}}, "@PROG@/KEYS.DAT"},
        LocationCase{"DataHomeWhenNoneBesideTheProgram", false, false,
                     {{"XDG_DATA_HOME", "/home/u/data"}, {"HOME", "/home/u"}}, "/home/u/data/tessaro/KEYS.DAT"},
        LocationCase{"HomeWithoutDataHome", false, false, {{"HOME", "/home/u"}},
                     "/home/u/.local/share/tessaro/KEYS.DAT"},
        LocationCase{"EmptySettingCountsAsUnset", false, false,
                     {{"TESSARO_KEY_FILE", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
                     "/home/u/.local/share/tessaro/KEYS.DAT"}),
    testsupport::caseName);

TEST(ProgramDirectory, IsTheDirectoryOfThisTestProgram) {
    const std::string dir = KeyFileLocation::programDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    // This ties the test to the executable's name: a test program built under another name fails
    // here.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/keys_unit_tests"));
}

}  // namespace
