// tessaro-keys and tollgard from their built binaries: output, exit codes and
// the files they leave.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/MonitorAreaFormat.h"
#include "program/keys/KeyFile.h"
#include "tests/program/keys/KeyTestSupport.h"
#include "tests/program/keys/RunProgram.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

using keystest::Bytes;
using keystest::RunResult;
using keystest::runProgram;
using testsupport::readFile;
namespace area = platform::monitor_area;

using Env = std::map<std::string, std::string>;

class CliTest : public ::testing::Test {
protected:
    std::string keyFile() const { return m_dir.file("KEYS.DAT"); }
    std::string areaFile() const { return m_dir.file("tollgard.area"); }

    // tessaro-keys with the key file and monitor area of this test.
    RunResult keysCommand(const std::vector<std::string>& args, Env env = {}, const std::string& input = {}) {
        env.emplace("TESSARO_KEY_FILE", keyFile());
        env.emplace("TOLLGARD_AREA", areaFile());
        return runProgram(TESSARO_KEYS_BIN, args, env, input);
    }
    RunResult tollgard(const std::vector<std::string>& args, Env env = {}, const std::string& input = {}) {
        env.emplace("TOLLGARD_AREA", areaFile());
        return runProgram(TOLLGARD_BIN, args, env, input);
    }
    void init(const std::string& password = "secret") {
        RunResult r = keysCommand({"init"}, {{"TESSARO_PASSWORD", password}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    void add(const std::string& name, const std::string& value, const std::string& password = "secret") {
        RunResult r = keysCommand({"add", name}, {{"TESSARO_PASSWORD", password}}, value + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    RunResult list(bool values = false, const std::string& password = "secret") {
        std::vector<std::string> args{"list"};
        if (values) args.push_back("--show-values");
        return keysCommand(args, {{"TESSARO_PASSWORD", password}});
    }

    testsupport::TempDir m_dir;
};

TEST_F(CliTest, InitAddListRemoveRoundTrip) {
    init();
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 24);

    add("alpha", "first value");
    add("Beta", "b2b2b2b2b2b2b2b2");
    RunResult names = list();
    EXPECT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(names.out, "ALPHA\nBETA\n");
    EXPECT_EQ(names.out.find("FIRST"), std::string::npos) << "values only on request";

    RunResult values = list(true);
    EXPECT_EQ(values.out, "ALPHA     FIRST VALUE\nBETA      B2B2B2B2B2B2B2B2\n");

    RunResult removed = keysCommand({"remove", "alpha"}, {{"TESSARO_PASSWORD", "SECRET"}});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(list().out, "BETA\n");
    EXPECT_EQ(testsupport::fileSize(keyFile()), 48u);

    // The program's own key file code reads what the command wrote.
    keystest::RecordingMessages messages;
    keys::KeyFile file(keyFile(), messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.findKey("BETA    ").view(), "B2B2B2B2B2B2B2B2");
}

TEST_F(CliTest, ReadsTheGoldenKeyFile) {
    testsupport::writeFile(keyFile(), readFile(std::string(TESSARO_TEST_DATA) + "/keys-tidepool.dat"));
    RunResult r = list(true, "tidepool");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ALPHA     FIRST\nBETA      B2B2B2B2B2B2B2B2\nGAMMA     GAMMA RAYS\n");
}

TEST_F(CliTest, InitRefusesAnExistingKeyFile) {
    init();
    const auto before = readFile(keyFile());
    RunResult r = keysCommand({"init"}, {{"TESSARO_PASSWORD", "other"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("already there"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(keyFile()), before);
}

TEST_F(CliTest, InitMakesTheDataDirectoryWhenNeeded) {
    RunResult r = runProgram(TESSARO_KEYS_BIN, {"init"},
                             {{"TESSARO_PASSWORD", "secret"}, {"XDG_DATA_HOME", m_dir.file("data")},
                              {"TOLLGARD_AREA", areaFile()}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testsupport::fileSize(m_dir.file("data/tessaro/KEYS.DAT")), 24u);
}

struct FailingCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string input;
    int exitCode;
    std::string message;
};

class FailingCommand : public CliTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingCommand, SaysWhyAndChangesNothing) {
    init();
    add("KEPT", "KEPTVALUE");
    const auto before = readFile(keyFile());
    const auto& c = GetParam();
    RunResult r = keysCommand(c.args, c.env, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readFile(keyFile()), before);
    EXPECT_EQ(r.out.find("KEPTVALUE"), std::string::npos);
    EXPECT_EQ(r.err.find("KEPTVALUE"), std::string::npos);
}

const Env kRight{{"TESSARO_PASSWORD", "secret"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCommand,
    ::testing::Values(
        FailingCase{"WrongPassword", {"list"}, {{"TESSARO_PASSWORD", "wrong"}}, "", 1, "Wrong Password !"},
        FailingCase{"NoPasswordAndNoTerminal", {"list"}, {}, "", 1, "TESSARO_PASSWORD"},
        FailingCase{"DuplicateName", {"add", "kept"}, kRight, "OTHERVALUE\n", 1, "Key already exist !"},
        FailingCase{"NameWithAt", {"add", "@TGD"}, kRight, "SOMEVALUE\n", 2, "\"@\""},
        FailingCase{"NameTooLong", {"add", "NINECHARS"}, kRight, "SOMEVALUE\n", 2, "1 to 8"},
        FailingCase{"ValueTooShort", {"add", "NEW"}, kRight, "abc\n", 1, "4 to 16"},
        FailingCase{"ValueTooLong", {"add", "NEW"}, kRight, "seventeen chars!!\n", 1, "4 to 16"},
        FailingCase{"NoValue", {"add", "NEW"}, kRight, "", 1, "no key value"},
        FailingCase{"RemoveUnknown", {"remove", "NOSUCH"}, kRight, "", 1, "no key named NOSUCH"},
        FailingCase{"ValueOnTheCommandLine", {"add", "NEW", "VALUE"}, kRight, "", 2,
                    "tessaro-keys: add takes one NAME (tessaro-keys --help shows the usage)\n"},
        FailingCase{"NoCommand", {}, kRight, "", 2, "usage"},
        FailingCase{"UnknownCommand", {"erase"}, kRight, "", 2,
                    "tessaro-keys: unknown command erase (tessaro-keys --help shows the usage)\n"},
        FailingCase{"ShowValuesOutsideList", {"add", "NEW", "--show-values"}, kRight, "VALUE\n", 2,
                    "--show-values goes with list only (tessaro-keys --help shows the usage)"},
        FailingCase{"PasswdToTheSame", {"passwd"}, {{"TESSARO_PASSWORD", "secret"}, {"TESSARO_NEW_PASSWORD", "SECRET"}},
                    "", 1, "must differ"},
        FailingCase{"PasswdTooLong", {"passwd"}, {{"TESSARO_PASSWORD", "secret"}, {"TESSARO_NEW_PASSWORD", "ninechars"}},
                    "", 1, "1 to 8"},
        FailingCase{"PasswdWrongOld", {"passwd"}, {{"TESSARO_PASSWORD", "wrong"}, {"TESSARO_NEW_PASSWORD", "new"}},
                    "", 1, "Wrong Password !"}),
    testsupport::caseName);

TEST_F(CliTest, MissingKeyFileIsNamedWithHowToMakeOneBeforeAnyPasswordIsAsked) {
    RunResult r = list();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Missing Keys File ! " + keyFile()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tessaro-keys init"), std::string::npos) << r.err;
    r = keystest::runOnTerminal(TESSARO_KEYS_BIN, {"list"}, {{"TESSARO_KEY_FILE", keyFile()}, {"TOLLGARD_AREA", areaFile()}},
                                {{"Password:", "secret"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.find("Password:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tessaro-keys init"), std::string::npos) << r.out;
}

// ---- on a terminal: what is asked and what is said ----------------------------

struct TerminalCase {
    const char* name;
    bool keyFileFirst;  // made for "secret" before the run
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> answers;
    int exitCode;
    const char* said;     // must be in the output
    const char* notSaid;  // must not be
};

class OnTerminal : public CliTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(OnTerminal, AsksOnlyWhatItNeedsAndSaysOnlyWhatIsWrong) {
    const TerminalCase& c = GetParam();
    if (c.keyFileFirst) init();
    const RunResult r = keystest::runOnTerminal(
        TESSARO_KEYS_BIN, c.args, {{"TESSARO_KEY_FILE", keyFile()}, {"TOLLGARD_AREA", areaFile()}}, c.answers);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnTerminal,
    ::testing::Values(
        TerminalCase{"InitWithTwoDifferentPasswords", false, {"init"}, {{"New password:", "abc"}, {"Confirm:", "abd"}},
                     1, "the confirmation differs", "1 to 8"},
        TerminalCase{"InitWithATooLongPasswordRefusesBeforeTheConfirmation", false, {"init"},
                     {{"New password:", "ninechars"}, {"Confirm:", "ninechars"}}, 1, "a password has 1 to 8 characters",
                     "Confirm:"},
        TerminalCase{"InitMakesTheKeyFile", false, {"init"}, {{"New password:", "abc"}, {"Confirm:", "abc"}}, 0,
                     "created key file", "1 to 8"},
        TerminalCase{"LoginWithATooLongPasswordGetsTheRule", true, {"list"}, {{"Password:", "secret123456789"}}, 1,
                     "a password has 1 to 8 characters", "Wrong Password !"},
        TerminalCase{"LoginWithAWrongPassword", true, {"list"}, {{"Password:", "secrets"}}, 1, "Wrong Password !",
                     "1 to 8"},
        TerminalCase{"PasswdWithATooLongNewPasswordRefusesBeforeTheConfirmation", true, {"passwd"},
                     {{"Old password:", "secret"}, {"New password:", "ninechars"}, {"Confirm:", "ninechars"}}, 1,
                     "a password has 1 to 8 characters", "Confirm:"}),
    testsupport::caseName);

TEST_F(CliTest, ATooLongPasswordFromTheEnvironmentGetsTheRule) {
    init();
    const RunResult r = list(false, "secret123456789");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("a password has 1 to 8 characters"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Wrong Password !"), std::string::npos) << r.err;
}

TEST_F(CliTest, ReadOnlyKeyFileIsNotWritten) {
    init();
    ::chmod(keyFile().c_str(), 0400);
    const auto before = readFile(keyFile());
    RunResult r = keysCommand({"add", "NEW"}, kRight, "NEWVALUE\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(keyFile()), before);
}

TEST_F(CliTest, PasswdChangesThePassword) {
    init();
    add("KEY", "VALUEVALUE");
    RunResult r = keysCommand({"passwd"}, {{"TESSARO_PASSWORD", "secret"}, {"TESSARO_NEW_PASSWORD", "harbour"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(list(false, "secret").exitCode, 1);
    RunResult after = list(true, "HARBOUR");
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "KEY       VALUEVALUE\n");
}

TEST_F(CliTest, FullBookRefusesAnotherKey) {
    init();
    // Faster than fifty runs of the command: the program's own code fills it.
    keystest::RecordingMessages messages;
    keys::KeyFile file(keyFile(), messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    for (int k = 0; k < keys::KeyFile::kCapacity; ++k)
        ASSERT_EQ(file.appendKey("K" + std::to_string(k), "VALUE"), keys::AppendResult::Added);
    const auto before = readFile(keyFile());
    RunResult r = keysCommand({"add", "MORE"}, kRight, "MOREVALUE\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("full"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(keyFile()), before);
}

// ---- With the resident monitor ------------------------------------------------

TEST_F(CliTest, MonitorUserWithoutPrivilegeCannotOpenTheBook) {
    testsupport::writeFile(keyFile(), keystest::keyFileBytes("secret", {{"A", "1111"}}));
    ASSERT_EQ(tollgard({"logon", "--group", "3"}, {{"TOLLGARD_KEY_WORD", "0x1234"}}).exitCode, 0);
    RunResult r = keysCommand({"list"}, kRight);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("privileged"), std::string::npos) << r.err;
}

TEST_F(CliTest, PrivilegedMonitorUserReadsTheBookAndTheFlagByteStays) {
    testsupport::writeFile(keyFile(), keystest::keyFileBytes("secret", {{"A", "1111"}}));
    ASSERT_EQ(tollgard({"logon", "--privileged"}, {{"TOLLGARD_KEY_WORD", "7"}}).exitCode, 0);
    const auto areaBefore = readFile(areaFile());
    RunResult r = keysCommand({"list"}, kRight);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "A\n");
    EXPECT_EQ(readFile(areaFile()), areaBefore);
}

TEST_F(CliTest, TollgardLogonWritesTheDataArea) {
    testsupport::Bytes comm = testsupport::patternBytes(area::kCommAreaSize, 77);
    testsupport::writeFile(m_dir.file("comm"), comm);
    RunResult r = tollgard({"logon", "--group", "7", "--no-group-valid", "--comm-area", m_dir.file("comm")}, {},
                           "0xBEEF\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(areaFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto file = readFile(areaFile());
    ASSERT_EQ(file.size(), area::kAreaFileSize);
    const std::uint16_t es = area::readWord(file.data() + 8);
    const std::uint16_t di = area::readWord(file.data() + 10);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "TGDAREA1");
    const std::uint8_t* segment = file.data() + area::kAreaHeaderSize;
    EXPECT_EQ(area::readWord(segment + di + area::kKeyWordOffset), 0xBEEF);
    EXPECT_EQ(segment[di + area::kGroupOffset], 7);
    EXPECT_EQ(segment[di + area::kGroupValidOffset] & area::kGroupValidBit, 0);
    EXPECT_EQ(segment[di + area::kFlagsOffset] & area::kPrivilegeBit, 0);
    const std::size_t commOffset = area::readWord(segment + area::kCommAreaPointerOffset) - area::kCommAreaBias;
    EXPECT_EQ(testsupport::Bytes(segment + commOffset, segment + commOffset + area::kCommAreaSize), comm);
    EXPECT_NE(es, 0);

    RunResult status = tollgard({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("group: 15"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("privileged: no"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("48879"), std::string::npos) << "the key word is never shown";
    EXPECT_EQ(status.out.find("BEEF"), std::string::npos);
    EXPECT_EQ(status.out.find("beef"), std::string::npos);

    EXPECT_EQ(tollgard({"logoff"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(areaFile()));
    EXPECT_EQ(tollgard({"status"}).exitCode, 1);
}

struct TollgardFailure {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string input;
    int exitCode;
};

class TollgardRefuses : public CliTest, public ::testing::WithParamInterface<TollgardFailure> {};

TEST_P(TollgardRefuses, WritesNoAreaFile) {
    testsupport::writeFile(m_dir.file("short-comm"), testsupport::Bytes(100, 1));
    auto args = GetParam().args;
    for (auto& a : args)
        if (a == "@SHORT@") a = m_dir.file("short-comm");
    RunResult r = tollgard(args, GetParam().env, GetParam().input);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(areaFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TollgardRefuses,
    ::testing::Values(TollgardFailure{"NoKeyWord", {"logon"}, {}, "", 2},
                      TollgardFailure{"KeyWordTooLarge", {"logon"}, {{"TOLLGARD_KEY_WORD", "65536"}}, "", 2},
                      TollgardFailure{"KeyWordNotANumber", {"logon"}, {}, "12ab\n", 2},
                      TollgardFailure{"GroupTooLarge", {"logon", "--group", "16"}, {{"TOLLGARD_KEY_WORD", "1"}}, "", 2},
                      TollgardFailure{"UnknownOption", {"logon", "--key-word", "5"}, {}, "", 2},
                      TollgardFailure{"ShortCommArea", {"logon", "--comm-area", "@SHORT@"}, {{"TOLLGARD_KEY_WORD", "1"}},
                                      "", 1},
                      TollgardFailure{"NoCommand", {}, {}, "", 2}),
    testsupport::caseName);

// The twin of the golden book's password: it passes the check record, and
// under it the records read as garbage. Reading says so; every change is
// refused as under a wrong password and the book stays byte for byte.
TEST_F(CliTest, TwinOfThePasswordListsWithAWarningAndChangesNothing) {
    testsupport::writeFile(keyFile(), readFile(std::string(TESSARO_TEST_DATA) + "/keys-harbour.dat"));
    ::chmod(keyFile().c_str(), 0600);
    const Bytes before = readFile(keyFile());
    const std::string twin = keystest::twinPassword("HARBOUR");
    ASSERT_FALSE(twin.empty());

    const RunResult real = list(true, "harbour");
    ASSERT_EQ(real.exitCode, 0) << real.err;
    EXPECT_EQ(real.err, "");
    EXPECT_NE(real.out.find("HARBOUR   HARBOUR LIGHTS"), std::string::npos) << real.out;

    const RunResult garbled = list(true, twin);
    EXPECT_EQ(garbled.exitCode, 0) << garbled.err;
    EXPECT_NE(garbled.err.find("warning: the key records do not read as keys"), std::string::npos) << garbled.err;

    const RunResult added = keysCommand({"add", "NEWKEY"}, {{"TESSARO_PASSWORD", twin}}, "NEW VALUE\n");
    EXPECT_EQ(added.exitCode, 1);
    EXPECT_NE(added.err.find("Wrong Password !"), std::string::npos) << added.err;
    const RunResult removed = keysCommand({"remove", "ANCHOR"}, {{"TESSARO_PASSWORD", twin}});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_NE(removed.err.find("Wrong Password !"), std::string::npos) << removed.err;
    const RunResult changed =
        keysCommand({"passwd"}, {{"TESSARO_PASSWORD", twin}, {"TESSARO_NEW_PASSWORD", "NEWPASS"}});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_NE(changed.err.find("Wrong Password !"), std::string::npos) << changed.err;
    EXPECT_EQ(readFile(keyFile()), before);
}

// Twelve adds at once: each reads, changes and writes the book under the
// lock, so every one of them lands.
TEST_F(CliTest, ParallelAddsAllLand) {
    init();
    constexpr int kAdds = 12;
    std::vector<std::thread> adds;
    std::vector<RunResult> results(kAdds);
    for (int i = 0; i < kAdds; ++i)
        adds.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] = keysCommand({"add", "K" + std::to_string(i)},
                                                               {{"TESSARO_PASSWORD", "secret"}},
                                                               "VALUE" + std::to_string(i) + "\n");
        });
    for (std::thread& t : adds) t.join();
    for (int i = 0; i < kAdds; ++i)
        EXPECT_EQ(results[static_cast<std::size_t>(i)].exitCode, 0) << "K" << i << ": " << results[static_cast<std::size_t>(i)].err;
    const RunResult listed = list(true);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (int i = 0; i < kAdds; ++i)
        EXPECT_NE(listed.out.find(keys::padded("K" + std::to_string(i), 8) + "  VALUE" + std::to_string(i) + "\n"),
                  std::string::npos)
            << "K" << i << " is missing:\n" << listed.out;
}

// A forged key book can hold any byte; listing it never sends a control
// character to the terminal, and never a line that looks like another key.
TEST_F(CliTest, ListShowsControlCharactersOfAForgedBookEscaped) {
    testsupport::writeFile(keyFile(), keystest::keyFileBytes("secret", {{"A\x1b[2J", std::string("X\nFAKE\0VAL", 10)}}));
    ::chmod(keyFile().c_str(), 0600);
    const RunResult r = list(true);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "A\\x1B[2J     X\\nFAKE\\x00VAL\n");
}

TEST_F(CliTest, KeyFileOpenToOthersIsUsedWithAWarningThatSaysHowToFixIt) {
    init();
    add("HARBOUR", "HARBOUR LIGHTS");
    ::chmod(keyFile().c_str(), 0644);
    const RunResult r = list();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("HARBOUR"), std::string::npos);
    EXPECT_NE(r.err.find("is open to other users (mode 0644); make it private with: chmod 600 " + keyFile()),
              std::string::npos)
        << r.err;
    ::chmod(keyFile().c_str(), 0600);
    EXPECT_EQ(list().err, "");
}

}  // namespace
