#include "library/include/korveld.h"
#include "program/core/CommandLineRun.h"
#include "program/core/BookKeys.h"
#include "program/core/ProgramMessages.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using core::ExitCode;
using testsupport::Bytes;
namespace fs = std::filesystem;

class FakeUi final : public core::CmdlineUi {
public:
    // Set before the run; it stays in force for later runs in the same test until changed.
    std::optional<std::string> dialogAnswer;  // nullopt: cancelled
    int dialogShown = 0;
    std::vector<std::string> errors;
    std::vector<std::string> files;
    // Position and maximum of each call, in order, so a test can check the whole sequence and not
    // just the end.
    std::vector<std::pair<std::size_t, std::size_t>> gauge;
    std::string usageProblem;
    // Empty until a run reports its end; a second run in the same test overwrites it.
    std::optional<core::RunSummary> ended;
    // Both hooks are optional and are called after the event is recorded, so a test can change
    // state in the middle of a run.
    std::function<void()> onFile;
    std::function<void(std::size_t)> onGauge;

    void showFile(std::string_view path, std::size_t number, std::size_t count) override {
        files.push_back(std::string(path) + " " + std::to_string(number) + "/" + std::to_string(count));
        if (onFile) onFile();
    }
    void setGauge(std::size_t position, std::size_t maximum) override {
        gauge.emplace_back(position, maximum);
        if (onGauge) onGauge(position);
    }
    // The count goes up before the answer is looked at, so a cancelled dialog counts as shown too.
    std::optional<platform::Secret> showLoginDialog() override {
        ++dialogShown;
        if (!dialogAnswer) return std::nullopt;
        return platform::Secret(*dialogAnswer);
    }
    void showError(std::string_view text) override { errors.emplace_back(text); }
    // Keeps only the problem; the second text is dropped. An empty usageProblem is how a test sees
    // that usage was not shown.
    void showUsage(std::string_view problem, std::string_view) override { usageProblem = problem; }
    void runEnded(const core::RunSummary& summary) override { ended = summary; }
};

// The two flags are independent: arm() only records that it was called, and requested() answers
// from stop whether or not the request was armed.
class FakeStop final : public core::StopRequest {
public:
    bool armed = false;
    bool stop = false;
    void arm() override { armed = true; }
    bool requested() const override { return stop; }
};

constexpr std::time_t kNoon = 1798632000;  // 2026-12-30 12:00:00 UTC

// Wires the real objects together as members. They are constructed in declaration order, not in
// the order of the initializer list, so a member must stay below the ones its initializer uses.
class CommandLineRunTest : public ::testing::Test {
protected:
    // Leaves a key file with password "secret" and one key, ABC, so a test needs only its data
    // files. The time zone is set because the report header prints local time, which would
    // otherwise differ between machines. The checks here are EXPECT, as googletest's fatal ASSERT
    // cannot be used in a constructor.
    CommandLineRunTest()
        : reporter(nullptr, dir.file("tessaro.rep")),
          messages(catalogue, reporter),
          keyFile(dir.file("KEYS.DAT"), messages),
          login(keyFile, messages),
          bookKeys(keyFile),
          workflow(state, catalogue, reporter, bookKeys, files),
          run(state, catalogue, reporter, login, workflow, ui, stop) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        state.KeyFilePath = keyFile.path();
        // Sends message errors to the same list as the run's own showError calls, so ui.errors
        // holds both in order.
        messages.setErrorSink([this](std::string_view text) { ui.showError(text); });
        EXPECT_EQ(keys::createKeyFile(keyFile.path(), "secret"), keys::CreateResult::Created);
        EXPECT_TRUE(keyFile.verifyPassword("secret"));
        EXPECT_EQ(keyFile.appendKey("ABC", "VALUE-OF-ABC"), keys::AppendResult::Added);
        run.setClock([] { return kNoon; });
        fs::create_directory(dir.file("d"));
    }

    // Writes 1000 bytes and returns the full path. Different randomStart values are meant for
    // files whose contents must be told apart; the subdirectory d already exists.
    std::string makeFile(const std::string& name, std::uint32_t randomStart = 1) {
        testsupport::writeFile(dir.file(name), testsupport::patternBytes(1000, randomStart));
        return dir.file(name);
    }
    // The views point into the by-value arguments, which live until the run has returned.
    ExitCode start(std::vector<std::string> arguments, std::string settingPassword = "") {
        std::vector<std::string_view> views(arguments.begin(), arguments.end());
        return run.StartCmdLIne(views, platform::Secret(settingPassword));
    }
    std::string report() {
        if (!fs::exists(dir.file("tessaro.rep"))) return "<none>";
        const Bytes bytes = testsupport::readFile(dir.file("tessaro.rep"));
        return std::string(bytes.begin(), bytes.end());
    }
    // The echo carries a space before each argument, as in " /E /K=abc". The mix of \n\r and \r\n
    // is part of the expected text and must not be evened out.
    static std::string header(const std::string& echo, std::size_t count) {
        return "\n\r===== 2026-12-30 12:00:00 =====================\n\rParameters:" + echo + "\n\r" +
               std::to_string(count) + " Files Found.\r\n---------\r\n";
    }

    // Declared first, so it is destroyed last, after the members that hold paths inside it.
    testsupport::TempDir dir;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter;
    core::ProgramMessages messages;
    keys::KeyFile keyFile;
    keys::Login login;
    core::BookKeys bookKeys;
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow;
    FakeUi ui;
    FakeStop stop;
    core::CommandLineRun run;
};

struct UnusableCase {
    const char* name;
    std::vector<std::string> arguments;
};

class UnusableArguments : public CommandLineRunTest, public ::testing::WithParamInterface<UnusableCase> {};

// The right password is supplied, so the ending comes from the arguments alone: no dialog, not
// even a report header, and the usage problem is shown.
TEST_P(UnusableArguments, EndAtOnceWritingNothing) {
    makeFile("d/a.txt");
    EXPECT_EQ(start(GetParam().arguments, "secret"), ExitCode::kUnusableArguments);
    EXPECT_EQ(report(), "<none>");
    EXPECT_EQ(ui.dialogShown, 0);
    EXPECT_FALSE(ui.usageProblem.empty());
    EXPECT_EQ(CHECKMARK(dir.file("d/a.txt").c_str()), KORVELD_MARK_NONE);
}

// The nine-character key counts as no key at all, which leaves /E with nothing to encrypt with.
// The long path has 5001 characters, beyond the 4096 of Linux's PATH_MAX.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UnusableArguments,
    ::testing::Values(UnusableCase{"NoFile", {"/E", "/K=abc"}}, UnusableCase{"NoMode", {"/K=abc", "x"}},
                      UnusableCase{"EncryptWithoutKeyOrMonitor", {"/E", "x"}},
                      UnusableCase{"NineCharacterKeyIgnoredSoNoKey", {"/E", "/K=abcdefghi", "x"}},
                      UnusableCase{"PathTooLong", {"/D", "/" + std::string(5000, 'p')}}),
    testsupport::caseName);

TEST_F(CommandLineRunTest, EncryptsEveryMatchingFileWithTheBookKeyAndBlowfish) {
    const Bytes a = testsupport::readFile(makeFile("d/a.txt", 1));
    makeFile("d/b.txt", 2);
    const Bytes other = testsupport::readFile(makeFile("d/c.doc", 3));
    const std::string pattern = dir.file("d/*.txt");
    EXPECT_EQ(start({"/E", "/K=abc", pattern}, "secret"), ExitCode::kDone);
    EXPECT_EQ(report(), header(" /E /K=abc " + pattern, 2));
    for (const char* name : {"d/a.txt", "d/b.txt"}) {
        EXPECT_EQ(CHECKMARK(dir.file(name).c_str()), KORVELD_MARK_BLOWFISH) << name;
        char key[17] = {};
        GETFILEKEY(dir.file(name).c_str(), key);
        // The key given as abc is stored in upper case and padded with spaces to eight characters.
        EXPECT_STREQ(key, "ABC     ");
    }
    EXPECT_EQ(testsupport::readFile(dir.file("d/c.doc")), other);
    EXPECT_EQ(ui.files, (std::vector<std::string>{dir.file("d/a.txt") + " 1/2", dir.file("d/b.txt") + " 2/2"}));
    // Two steps per file: for two files the maximum is 4, with positions 1 and 2 for check and
    // backup, then 3 and 4 for the changes.
    EXPECT_EQ(ui.gauge, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    ASSERT_TRUE(ui.ended);
    EXPECT_EQ(ui.ended->files, 2u);
    EXPECT_EQ(ui.ended->failures, 0u);
    EXPECT_TRUE(stop.armed);

    // Decrypting takes no /K.
    EXPECT_EQ(start({"/D", pattern}, "secret"), ExitCode::kDone);
    EXPECT_EQ(testsupport::readFile(dir.file("d/a.txt")), a);
    EXPECT_EQ(report(), header(" /E /K=abc " + pattern, 2) + header(" /D " + pattern, 2)) << "appended";
}

// a.txt is matched by name and again by the pattern, yet the header counts 2 files, not 3. The
// specifications stand on both sides of /K, so their place among the switches does not matter.
TEST_F(CommandLineRunTest, EverySpecificationIsProcessedAndAFileNamedTwiceOnce) {
    makeFile("d/a.txt");
    makeFile("d/b.txt");
    EXPECT_EQ(start({"/E", dir.file("d/a.txt"), "/K=abc", dir.file("d/*.txt")}, "secret"), ExitCode::kDone);
    EXPECT_EQ(report(), header(" /E " + dir.file("d/a.txt") + " /K=abc " + dir.file("d/*.txt"), 2));
}

// The file was never encrypted, so decrypting it fails. It still counts as found, and its path and
// message follow the header.
TEST_F(CommandLineRunTest, FailuresAreReportedAndGiveExitCodeOne) {
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/D", dir.file("d/a.txt")}, "secret"), ExitCode::kFailed);
    EXPECT_EQ(report(), header(" /D " + dir.file("d/a.txt"), 1) + dir.file("d/a.txt") +
                            "\n\rFile Already Dec !\r\n---------\r\n");
    EXPECT_EQ(ui.ended->failures, 1u);
}

// The missing match is told to the user interface, not to the report, whose header says 0 files.
TEST_F(CommandLineRunTest, NoMatchingFileWritesOnlyTheHeaderAndSaysSo) {
    EXPECT_EQ(start({"/D", dir.file("d/*.none")}, "secret"), ExitCode::kFailed);
    EXPECT_EQ(report(), header(" /D " + dir.file("d/*.none"), 0));
    EXPECT_EQ(ui.errors, std::vector<std::string>{"no file matched " + dir.file("d/*.none")});
}

TEST_F(CommandLineRunTest, PasswordArgumentIsUsedUpperCasedAndNeverReported) {
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/E", "/K=abc", "/P=secret", dir.file("d/a.txt")}), ExitCode::kDone);
    EXPECT_EQ(ui.dialogShown, 0);
    // Both spellings are searched because the password is upper-cased on its way. The echo leaves
    // out the whole /P argument, not just its value.
    EXPECT_EQ(report().find("SECRET"), std::string::npos);
    EXPECT_EQ(report().find("secret"), std::string::npos);
    EXPECT_EQ(report(), header(" /E /K=abc " + dir.file("d/a.txt"), 1));
}

// The setting holds the right password but is not tried after /P fails; the dialog comes next, and
// with no answer scripted it is cancelled.
TEST_F(CommandLineRunTest, PasswordArgumentComesBeforeTheSetting) {
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/E", "/K=abc", "/P=wrong", dir.file("d/a.txt")}, "secret"), ExitCode::kFailed);
    EXPECT_EQ(ui.dialogShown, 1);
}

TEST_F(CommandLineRunTest, WrongPasswordLeadsToTheDialogSilently) {
    makeFile("d/a.txt");
    // Differs in case from the password the key file was made with and is still accepted.
    ui.dialogAnswer = "Secret";
    EXPECT_EQ(start({"/E", "/K=abc", dir.file("d/a.txt")}, "wrong"), ExitCode::kDone);
    EXPECT_EQ(ui.dialogShown, 1);
    EXPECT_TRUE(ui.errors.empty()) << "a wrong password given with the run is not reported";
}

// Two runs in one test: the cancelled one adds no error, so the single message belongs to the
// wrong answer. Neither run gets as far as arming the stop request or writing a header.
TEST_F(CommandLineRunTest, CancelledOrWrongLoginEndsWithoutAReport) {
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/E", "/K=abc", dir.file("d/a.txt")}), ExitCode::kFailed);
    EXPECT_EQ(ui.dialogShown, 1);
    ui.dialogAnswer = "nope";
    EXPECT_EQ(start({"/E", "/K=abc", dir.file("d/a.txt")}), ExitCode::kFailed);
    EXPECT_EQ(ui.errors, std::vector<std::string>{"Wrong Password !"});
    EXPECT_EQ(report(), "<none>");
    EXPECT_TRUE(ui.ended && ui.ended->loginFailed);
    EXPECT_FALSE(stop.armed);
    EXPECT_EQ(CHECKMARK(dir.file("d/a.txt").c_str()), KORVELD_MARK_NONE);
}

TEST_F(CommandLineRunTest, StopAfterAFileLeavesTheOthersUntouchedAndSaysSo) {
    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt"}) makeFile(name);
    const Bytes c = testsupport::readFile(dir.file("d/c.txt"));
    // The three are checked and backed up together (three steps); the stop
    // comes as the first one's change is done.
    ui.onGauge = [this](std::size_t position) {
        // Three files make six steps; positions 1 to 3 are the checks and backups, so 4 means
        // a.txt is encrypted and b.txt not yet begun.
        if (position == 4) stop.stop = true;
    };
    EXPECT_EQ(start({"/E", "/K=abc", dir.file("d/*.txt")}, "secret"), ExitCode::kFailed);
    EXPECT_EQ(CHECKMARK(dir.file("d/a.txt").c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(CHECKMARK(dir.file("d/b.txt").c_str()), KORVELD_MARK_NONE);
    EXPECT_EQ(report(), header(" /E /K=abc " + dir.file("d/*.txt"), 3) +
                            "Run Stopped !\n\r1 of 3 Files Processed.\r\n---------\r\n");
    EXPECT_TRUE(ui.ended->stopped);
    EXPECT_EQ(ui.ended->processed, 1u);
    EXPECT_EQ(ui.ended->files, 3u);
    EXPECT_EQ(testsupport::readFile(dir.file("d/c.txt")), c);
    // Backups exist for all three files by the time of the stop, so those of the two unprocessed
    // files must be removed as well.
    for (const char* backup : {"d/a.dec", "d/b.dec", "d/c.dec"}) EXPECT_FALSE(fs::exists(dir.file(backup))) << backup;
}

// ---- the monitor key ---------------------------------------------------------

struct MonitorCase {
    const char* name;
    bool privileged;
    // The level expected when the user is not privileged, whatever /L says.
    std::uint8_t ownGroup;
    // Empty means that no /L argument is passed at all.
    std::string levelArgument;
    int expectedLevel;
};

class MonitorKeyRun : public CommandLineRunTest, public ::testing::WithParamInterface<MonitorCase> {};

// No /K is given, so the monitor key is the one used, and the file's key reads "@" instead of a
// book key name.
TEST_P(MonitorKeyRun, EncryptsWithTheGroupTheUserMayUse) {
    const MonitorCase& c = GetParam();
    state.monitor = {true, c.privileged, 0x5151, c.ownGroup};
    const std::string file = makeFile("d/m.txt");
    std::vector<std::string> arguments{"/E"};
    if (!c.levelArgument.empty()) arguments.push_back(c.levelArgument);
    arguments.push_back(file);
    EXPECT_EQ(start(arguments, "secret"), ExitCode::kDone);
    // Starts at a value no case expects, so a call that left it unwritten would not pass for level
    // 0.
    std::uint8_t level = 0xEE;
    ASSERT_EQ(GET_FILE_SUBKEY(file.c_str(), &level), 0);
    EXPECT_EQ(level, c.expectedLevel);
    char key[17] = {};
    GETFILEKEY(file.c_str(), key);
    EXPECT_STREQ(key, "@");
    EXPECT_TRUE(state.TgdKeyRad);
}

// A level of 99 comes out as 15, and "4a" gives 0 rather than 4, so leading digits are not taken
// on their own. The unprivileged user asks for 7 and gets group 5.
INSTANTIATE_TEST_SUITE_P(
    Groups, MonitorKeyRun,
    ::testing::Values(MonitorCase{"PrivilegedChoosesSeven", true, 0, "/L=7", 7},
                      MonitorCase{"PrivilegedNinetyNineGivesFifteen", true, 0, "/L=99", 15},
                      MonitorCase{"PrivilegedLetterGivesZero", true, 0, "/L=4a", 0},
                      MonitorCase{"OtherUserGetsOwnGroup", false, 5, "/L=7", 5},
                      MonitorCase{"NoLevelGivesZeroForPrivileged", true, 0, "", 0}),
    testsupport::caseName);

// /L=3 is echoed and searched for like a file name; the run goes on to a header with 0 files
// instead of ending with usage.
TEST_F(CommandLineRunTest, WithoutTheMonitorALevelArgumentIsASpecificationThatFindsNothing) {
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/D", "/L=3", dir.file("d/*.none")}, "secret"), ExitCode::kFailed);
    EXPECT_EQ(report(), header(" /D /L=3 " + dir.file("d/*.none"), 0));
}

// The monitor key is available and already selected, so only /K can account for the ABC key and
// the cleared flag.
TEST_F(CommandLineRunTest, BookKeyRunDeselectsTheMonitorKey) {
    state.monitor = {true, true, 0x5151, 0};
    state.TgdKeyRad = true;
    makeFile("d/a.txt");
    EXPECT_EQ(start({"/E", "/K=abc", dir.file("d/a.txt")}, "secret"), ExitCode::kDone);
    EXPECT_FALSE(state.TgdKeyRad);
    char key[17] = {};
    GETFILEKEY(dir.file("d/a.txt").c_str(), key);
    EXPECT_STREQ(key, "ABC     ");
}

}  // namespace
