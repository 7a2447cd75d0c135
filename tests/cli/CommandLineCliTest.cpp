// The tessaro binary from the outside: exit codes, report contents, the
// options table, and what reaches other users' eyes.

#include "library/include/korveld.h"
#include "tests/cli/TessaroRunner.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using clitest::readText;
using clitest::RunResult;
using testsupport::Bytes;
namespace fs = std::filesystem;

// Seven characters long; the test that reads the process's command line expects a mask of the same
// length.
constexpr const char* kPassword = "Secret1";

// Gives each test a fresh home directory with a key file that holds the single key ABC, and an
// empty work directory in which the program is started. File names in the arguments are therefore
// relative to work(), and the report appears there as tessaro.rep.
class TessaroCli : public ::testing::Test {
protected:
    TessaroCli() : runner(home.path().string()) {
        clitest::makeKeyFile(runner.keyFile(), kPassword, {{"ABC", "VALUE-OF-ABC"}});
        fs::create_directory(work());
    }
    std::string work() const { return home.file("work"); }
    std::string workFile(const std::string& name) const { return work() + "/" + name; }
    // Returns the full path. Files made with different randomStart values differ in content, so a
    // mix-up between two files would show.
    std::string makeFile(const std::string& name, std::size_t size = 2000, std::uint32_t randomStart = 1) {
        testsupport::writeFile(workFile(name), testsupport::patternBytes(size, randomStart));
        return workFile(name);
    }
    RunResult run(const std::vector<std::string>& arguments) { return runner.run(arguments, work()); }
    std::string report() const { return readText(workFile("tessaro.rep")); }
    // The report with the header's date and time replaced by "<time>".
    std::string reportWithoutTime() const {
        // Matches only the five equals signs on either side of the time. The rest of the longer
        // row after it stays in the text, so header() spells out the full row.
        static const std::regex stamp("===== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d =====");
        return std::regex_replace(report(), stamp, "===== <time> =====");
    }
    // The expected start of a run's report, byte for byte, including its mix of \n\r and \r\n.
    // `echo` carries a blank before each argument: " -d *.txt" with a count of 2 gives
    // "Parameters: -d *.txt" and "2 Files Found."
    static std::string header(const std::string& echo, std::size_t count) {
        return "\n\r===== <time> =====================\n\rParameters:" + echo + "\n\r" + std::to_string(count) +
               " Files Found.\r\n---------\r\n";
    }

    // Declared before runner, whose constructor takes this directory's path; members are built in
    // the order of declaration.
    testsupport::TempDir home;
    clitest::TessaroRunner runner;
};

// ---- exit codes --------------------------------------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    // Sets TESSARO_PASSWORD for the run. Cases that pass /P= leave it false so that only the
    // argument supplies a password.
    bool withPassword;
    int exitCode;
};

class TessaroExitCode : public TessaroCli, public ::testing::WithParamInterface<ExitCase> {};

// a.txt exists in every case, so a failure comes from the arguments or the login and not from a
// missing file. The file's bytes are compared as well, since a missing report alone would not
// prove that it was left alone.
TEST_P(TessaroExitCode, TellsTheOutcomeAndWritesNoReportWhenNothingRan) {
    const ExitCase& c = GetParam();
    makeFile("a.txt");
    const Bytes before = testsupport::readFile(workFile("a.txt"));
    if (c.withPassword) runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run(c.arguments);
    // An exit code means something only if the process ended by itself, so this check stops the
    // test first.
    ASSERT_TRUE(result.exited) << result.errorOutput;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.errorOutput;
    EXPECT_EQ(report(), "<none>");
    EXPECT_EQ(testsupport::readFile(workFile("a.txt")), before);
}

// Code 2 stands for arguments that cannot be used, code 1 for a run that fails later, here at the
// login. The cases with code 2 do have the right password, which rules it out as the cause. The
// key name abcdefghi has nine letters, one more than the eight places of a name such as "GHOST
// ".
INSTANTIATE_TEST_SUITE_P(
    Runs, TessaroExitCode,
    ::testing::Values(ExitCase{"ModeOnly", {"/E"}, true, 2}, ExitCase{"FileOnly", {"a.txt"}, true, 2},
                      ExitCase{"EncryptWithoutKey", {"/E", "a.txt"}, true, 2},
                      ExitCase{"KeyNameTooLong", {"-e", "-k=abcdefghi", "a.txt"}, true, 2},
                      ExitCase{"NoPasswordAndNoTerminal", {"/E", "/K=abc", "a.txt"}, false, 1},
                      ExitCase{"WrongPasswordAndNoTerminal", {"/E", "/K=abc", "/P=wrong", "a.txt"}, false, 1}),
    testsupport::caseName);

// a.txt is not created here, yet the result is 2 and not the 1 of a name that matches nothing: the
// arguments are judged before files are looked for.
TEST_F(TessaroCli, UnusableArgumentsSayHowToUseTheProgram) {
    const RunResult result = run({"/E", "a.txt"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errorOutput.find("usage: tessaro"), std::string::npos) << result.errorOutput;
}

TEST_F(TessaroCli, MissingKeyFileIsReportedAndTheRunFails) {
    fs::remove(runner.keyFile());
    makeFile("a.txt");
    const RunResult result = run({"/E", "/K=abc", std::string("/P=") + kPassword, "a.txt"});
    EXPECT_EQ(result.exitCode, 1);
    // Unlike a wrong password, a missing key file does leave a report. It holds only the message,
    // without the header of time, parameters and file count.
    EXPECT_EQ(report(), "Missing Keys File !\r\n---------\r\n");
    EXPECT_EQ(CHECKMARK(workFile("a.txt").c_str()), KORVELD_MARK_NONE);
}

// ---- failures that are never silent ---------------------------------------------

struct LoudCase {
    const char* name;
    std::vector<std::string> arguments;
    bool withPassword;
    int exitCode;
    const char* said;  // on standard error
};

class LoudFailure : public TessaroCli, public ::testing::WithParamInterface<LoudCase> {};

// The directory `sub` is made for every case although only ADirectory names it; the other cases do
// not match it.
TEST_P(LoudFailure, SaysWhatWentWrongOnStandardErrorAndFails) {
    const LoudCase& c = GetParam();
    makeFile("a.txt");
    fs::create_directory(workFile("sub"));
    if (c.withPassword) runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run(c.arguments);
    ASSERT_TRUE(result.exited) << result.errorOutput;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.errorOutput;
    EXPECT_NE(result.errorOutput.find(c.said), std::string::npos) << result.errorOutput;
}

// One name without a match is enough for exit code 1, even beside a good one such as a.txt. In the
// unquoted case the shell would have split "my letter.txt" into two arguments, and the message is
// looked for under the first of them, "my".
INSTANTIATE_TEST_SUITE_P(
    Runs, LoudFailure,
    ::testing::Values(
        LoudCase{"WrongPasswordWithoutTerminalOrDisplay", {"/E", "/K=abc", "/P=wrong", "a.txt"}, false, 1,
                 "Wrong Password !"},
        LoudCase{"PatternMatchingNothing", {"/E", "/K=abc", "*.docx"}, true, 1, "no file matched *.docx"},
        LoudCase{"ATypoBesideAGoodName", {"/E", "/K=abc", "a.txt", "a.tx"}, true, 1, "no file matched a.tx"},
        LoudCase{"ANameWithSpacesLeftUnquoted", {"/D", "my", "letter.txt"}, true, 1, "no file matched my"},
        LoudCase{"ADirectory", {"/D", "sub"}, true, 1, "no file matched sub"}),
    testsupport::caseName);

TEST_F(TessaroCli, TheGoodNamesBesideOneThatMatchesNothingAreStillProcessed) {
    makeFile("a.txt");
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run({"/E", "/K=abc", "a.txt", "nosuch.txt"});
    EXPECT_EQ(result.exitCode, 1) << result.errorOutput;
    // 40 is the mark that other tests call KORVELD_MARK_BLOWFISH: the good file was encrypted
    // although the run as a whole failed.
    EXPECT_EQ(CHECKMARK(workFile("a.txt").c_str()), 40);
}

TEST_F(TessaroCli, AReportThatCannotBeWrittenIsSaidAndFailsTheRun) {
    makeFile("a.txt");
    // Not even root can append to a directory.
    fs::create_directory(workFile("tessaro.rep"));
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run({"/E", "/K=abc", "a.txt"});
    EXPECT_EQ(result.exitCode, 1) << result.errorOutput;
    EXPECT_NE(result.errorOutput.find("the report could not be written: " + workFile("tessaro.rep")),
              std::string::npos)
        << result.errorOutput;
    // The encryption stands even though its report could not be written; only the exit code and
    // standard error tell of the failure.
    EXPECT_EQ(CHECKMARK(workFile("a.txt").c_str()), 40);
}

// ---- whole runs ----------------------------------------------------------------

TEST_F(TessaroCli, EncryptsAQuotedPatternReportsAndDecryptsAgain) {
    // Sizes that end in a partial cipher block: the pad is checked on the way
    // back.
    const Bytes a = testsupport::readFile(makeFile("a.txt", 3003, 1));
    // With Blowfish's blocks of 8 bytes, 3003 is 375 blocks and 3 bytes over, and 50005 is 6250
    // blocks and 5 bytes over, so the two files need pads of different lengths.
    const Bytes b = testsupport::readFile(makeFile("b.txt", 50005, 2));
    const Bytes doc = testsupport::readFile(makeFile("c.doc", 100, 3));
    // The pattern *.txt has to pass over names that begin with a dot, as a shell does. That is why
    // the report counts 2 files and not 3.
    makeFile(".hidden.txt", 10, 4);

    RunResult result = run({"/E", "/K=abc", std::string("/P=") + kPassword, "*.txt"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_EQ(result.errorOutput, "") << "no progress or summary without a terminal";
    // The pattern is echoed unexpanded, so the program did the matching itself, and the /P=
    // argument is missing from the echo.
    EXPECT_EQ(reportWithoutTime(), header(" /E /K=abc *.txt", 2));
    EXPECT_EQ(CHECKMARK(workFile("a.txt").c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(CHECKMARK(workFile("b.txt").c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(testsupport::readFile(workFile("c.doc")), doc);
    EXPECT_EQ(CHECKMARK(workFile(".hidden.txt").c_str()), KORVELD_MARK_NONE);

    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    // No /K= is given: the header of an encrypted file names its key. The password now comes from
    // the environment instead of an argument.
    result = run({"-d", "*.txt"});
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_EQ(testsupport::readFile(workFile("a.txt")), a);
    EXPECT_EQ(testsupport::readFile(workFile("b.txt")), b);
    // The second run appends to the report of the first, so both headers are expected, in order.
    EXPECT_EQ(reportWithoutTime(), header(" /E /K=abc *.txt", 2) + header(" -d *.txt", 2));
    // The backups made during the work use the extensions .dec and .enc; none may remain after
    // successful runs.
    for (const auto& entry : fs::directory_iterator(work()))
        EXPECT_TRUE(entry.path().extension() != ".dec" && entry.path().extension() != ".enc") << entry.path();
}

TEST_F(TessaroCli, ShellExpandedFilesAreEachProcessed) {
    makeFile("a.txt");
    makeFile("b.txt");
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    // An option stands between the two files, and one name is relative while the other is
    // absolute. Both files must be found, and the echo must keep the order and spelling given.
    const RunResult result = run({"/E", "a.txt", "/K=abc", workFile("b.txt")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(reportWithoutTime(), header(" /E a.txt /K=abc " + workFile("b.txt"), 2));
    EXPECT_EQ(CHECKMARK(workFile("a.txt").c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(CHECKMARK(workFile("b.txt").c_str()), KORVELD_MARK_BLOWFISH);
}

// The file is plain, so the two modes end differently: /D refuses it with exit code 1, whereas /E
// would have encrypted it. The later /E still appears in the echoed parameters.
TEST_F(TessaroCli, FirstModeOnTheCommandLineWins) {
    makeFile("a.txt");
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run({"/D", "a.txt", "/E", "/K=abc"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(reportWithoutTime(), header(" /D a.txt /E /K=abc", 1) + workFile("a.txt") +
                                       "\n\rFile Already Dec !\r\n---------\r\n");
}

TEST_F(TessaroCli, AbsolutePathThatLooksLikeAnOptionIsAFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to create a directory at the root";
    // mkdtemp replaces the X's in place, so this has to be a writable array. The path begins with
    // /E, exactly like the encrypt option.
    char pattern[] = "/Etessaro-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    testsupport::writeFile(dir + "/x.txt", testsupport::patternBytes(100, 1));
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run({"/D", dir + "/x.txt"});
    const std::string reportText = reportWithoutTime();
    // Removed by hand because this directory lies at the root, outside the temporary home that the
    // fixture manages.
    fs::remove_all(dir);
    EXPECT_EQ(result.exitCode, 1) << "decrypt mode, the plain file is refused";
    // The count of 1 and the refusal under the full path show that the argument was taken as a
    // file.
    EXPECT_EQ(reportText, header(" /D " + dir + "/x.txt", 1) + dir + "/x.txt\n\rFile Already Dec !\r\n---------\r\n");
}

TEST_F(TessaroCli, PasswordNeverReachesTheReportNorOtherUsersView) {
    // Big enough that the run is still busy when its command line is read.
    for (const char* name : {"big1.txt", "big2.txt", "big3.txt"}) {
        // 48u << 20 is 50331648 bytes a file, about 150 million for the three. Sparse files give
        // the run that much to work through without the test having to write it all.
        testsupport::makeSparseFile(workFile(name), 48u << 20);
        testsupport::writeAt(workFile(name), 1000, testsupport::bytesOf("x"));
    }
    const std::string secretArgument = std::string("/P=") + kPassword;
    const pid_t pid = runner.start({"/E", "/K=abc", secretArgument, "big*.txt"}, work());
    std::string cmdline;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The report appears only after main has masked its arguments, so its presence shows that the
    // command line is ready to be read. The deadline keeps a run that never writes one from
    // holding the test forever.
    while (report() == "<none>" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        // Linux separates the arguments here with zero bytes, hence the binary read into a
        // std::string, whose find() searches past them. A process that has ended but has not been
        // waited for shows an empty command line, which the check on empty() below catches.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Waits only after the read: until then the process number cannot pass to another process.
    const RunResult result = runner.wait(pid);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_FALSE(cmdline.empty()) << "the run ended before its command line could be read";
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
    // Seven x's for the seven characters of kPassword: the mask overwrites the password in place
    // and keeps its length.
    EXPECT_NE(cmdline.find("/P=xxxxxxx"), std::string::npos);
    EXPECT_EQ(report().find(kPassword), std::string::npos);
    // The report must leave out the whole argument, not just its value, so even a masked /P= would
    // fail here.
    EXPECT_EQ(report().find("/P="), std::string::npos);
}

// ---- forged inputs -------------------------------------------------------------

struct ForgedKeyFileCase {
    const char* name;
    Bytes contents;
};

class ForgedKeyFile : public TessaroCli, public ::testing::WithParamInterface<ForgedKeyFileCase> {};

// A good run first encrypts the file, then the key file is replaced by the forged one. The attempt
// to decrypt must fail at the login and leave both the encrypted file and the forged key file byte
// for byte as they were.
TEST_P(ForgedKeyFile, FailsTheLoginCleanlyAndChangesNothing) {
    const std::string file = makeFile("a.txt");
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    ASSERT_EQ(run({"/E", "/K=abc", "a.txt"}).exitCode, 0);
    const Bytes encrypted = testsupport::readFile(file);
    fs::remove(workFile("tessaro.rep"));
    testsupport::writeFile(runner.keyFile(), GetParam().contents);

    const RunResult result = run({"/D", "a.txt"});
    // A crash on the forged bytes would end the process by a signal and stop the test here.
    ASSERT_TRUE(result.exited) << "signal " << result.signal << result.errorOutput;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(report(), "<none>");
    EXPECT_EQ(testsupport::readFile(file), encrypted);
    EXPECT_EQ(testsupport::readFile(runner.keyFile()), GetParam().contents) << "the key file is only read";
}

// The lengths lie just below, at and just above 24 bytes, with an empty file and a long one at the
// extremes.
INSTANTIATE_TEST_SUITE_P(
    Files, ForgedKeyFile,
    ::testing::Values(ForgedKeyFileCase{"Empty", {}},
                      ForgedKeyFileCase{"TwentyThreeBytes", testsupport::patternBytes(23, 1)},
                      ForgedKeyFileCase{"TwentyFourRandomBytes", testsupport::patternBytes(24, 2)},
                      ForgedKeyFileCase{"TwentyFiveRandomBytes", testsupport::patternBytes(25, 3)},
                      ForgedKeyFileCase{"ManyRandomBytes", testsupport::patternBytes(5000, 4)}),
    testsupport::caseName);

TEST_F(TessaroCli, HeaderNamingAnUnknownKeyIsRefusedWithItsName) {
    const std::string file = makeFile("a.txt");
    const std::uint8_t level = 0;
    // Eight places of name, GHOST and three blanks; the other eight bytes are zero because the
    // initialiser leaves them out. The report is expected to quote just the eight places, blanks
    // included.
    const std::uint8_t name[16] = {'G', 'H', 'O', 'S', 'T', ' ', ' ', ' '};
    // Puts the header straight onto a plain file through the library, since the program itself
    // would not encrypt under a key that its key file lacks.
    ASSERT_EQ(ADDHEADER(file.c_str(), name, &level, reinterpret_cast<const std::uint8_t*>("111"), 1234), 0);
    const Bytes forged = testsupport::readFile(file);
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    const RunResult result = run({"/D", "a.txt"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(reportWithoutTime(), header(" /D a.txt", 1) + file + "\n\rMissing Key ! \"GHOST   \" ...\r\n---------\r\n");
    EXPECT_EQ(testsupport::readFile(file), forged);
}

// Surrounds one usable entry with lines a reader could stumble over. The plain file is refused in
// decrypt mode, and the translated message in the report proves that the entry was still found.
TEST_F(TessaroCli, CatalogueWithLongAndOddLinesStillTranslates) {
    std::string catalogue;
    catalogue += std::string(10000, 'L') + "\n";             // one very long line
    // The length 10 is needed because the text begins with a zero byte: without it the string
    // would come out empty and the binary line would be missing from the test.
    catalogue += std::string("\x00\x01\xfe\xff junk\n", 10);  // binary bytes
    catalogue += "\t\tFile Already Dec ! ignored\n";          // tab in column 1: a comment
    // Two blanks part the message from its translation. The line ends in \r\n, and the \r must not
    // become part of the translated text.
    catalogue += "File Already Dec !  Schon entschluesselt\r\n";
    // Repeats the message of the entry above; the report must show the first translation, not this
    // one.
    catalogue += "File Already Dec !  Second entry loses\n";
    catalogue += "\n   \n";
    catalogue += "Missing";                                   // last line without line end
    testsupport::writeFile(home.file("odd.MSG"), testsupport::bytesOf(catalogue));
    runner.environment()["TESSARO_CATALOGUE"] = home.file("odd.MSG");
    runner.environment()["TESSARO_PASSWORD"] = kPassword;
    makeFile("a.txt");
    const RunResult result = run({"/D", "a.txt"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(reportWithoutTime(),
              header(" /D a.txt", 1) + workFile("a.txt") + "\n\rSchon entschluesselt\r\n---------\r\n");
}

}  // namespace
