// tessaro on a terminal: the password prompt without echo, the progress line
// and the closing summary on standard error.

#include "library/include/korveld.h"
#include "tests/cli/TessaroRunner.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Plays the user at a terminal: runOnTerminal forks tessaro onto a pseudo-terminal, gathers what
// appears on it, answers the password prompt once and reports the exit code. The fixture
// TerminalCli prepares a key file and a work directory with one file, a.txt, and the tests then
// check the text on the terminal, the exit code and the mark on that file. Standard output and
// standard error of the program arrive mixed in TerminalRun::output, since they share the one
// terminal.
struct TerminalRun {
    std::string output;
    int exitCode = -1;
};

// Runs tessaro on a new pseudo-terminal, typing `typed` once the prompt shows.
TerminalRun runOnTerminal(const std::vector<std::string>& arguments, const std::string& directory,
                          const std::vector<std::string>& environment, const std::string& typed) {
    std::vector<std::string> args{TESSARO_BINARY};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The prompt stays in run.output, so without this flag the password would be typed again on
    // every pass.
    bool typedYet = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Waits at most 50 ms, so the loop returns to its deadline check even when the program
        // prints nothing.
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // the terminal closed: the program ended
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
        // The search covers all output so far, not just the last read, so a prompt split over two
        // reads is still found.
        if (!typedYet && !typed.empty() && run.output.find("Password:") != std::string::npos) {
            (void)!::write(master, typed.data(), typed.size());
            typedYet = true;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

class TerminalCli : public ::testing::Test {
protected:
    // The key is stored as ABC while the tests ask for /K=abc, so they also depend on key names
    // matching in either case.
    TerminalCli() {
        clitest::makeKeyFile(home.file("KEYS.DAT"), "Secret1", {{"ABC", "VALUE-OF-ABC"}});
        std::filesystem::create_directory(work());
        testsupport::writeFile(work() + "/a.txt", testsupport::patternBytes(5000, 1));
        environment = {"PATH=/usr/bin:/bin", "TERM=dumb", "TESSARO_KEY_FILE=" + home.file("KEYS.DAT"),
                       "TESSARO_CATALOGUE=" + home.file("none.MSG"), "TOLLGARD_AREA=" + home.file("none.area")};
    }
    std::string work() const { return home.file("work"); }

    testsupport::TempDir home;
    std::vector<std::string> environment;
};

TEST_F(TerminalCli, PromptsWithoutEchoShowsProgressAndEndsWithTheSummary) {
    const TerminalRun run = runOnTerminal({"/E", "/K=abc", "a.txt"}, work(), environment, "Secret1\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // A terminal with echo on copies typed characters back to the master side, so the password
    // would turn up in run.output.
    EXPECT_EQ(run.output.find("Secret1"), std::string::npos) << "the password was echoed: " << run.output;
    EXPECT_NE(run.output.find("1/1 a.txt"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tessaro: 1 file, 0 failed; report: " + work() + "/tessaro.rep"), std::string::npos)
        << run.output;
    EXPECT_EQ(CHECKMARK((work() + "/a.txt").c_str()), KORVELD_MARK_BLOWFISH);
}

TEST_F(TerminalCli, WrongPasswordAtThePromptSaysSoAndFails) {
    const TerminalRun run = runOnTerminal({"/E", "/K=abc", "a.txt"}, work(), environment, "nope\n");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Wrong Password !"), std::string::npos) << run.output;
    EXPECT_EQ(CHECKMARK((work() + "/a.txt").c_str()), KORVELD_MARK_NONE);
    EXPECT_FALSE(std::filesystem::exists(work() + "/tessaro.rep"));
}

// The 15 characters typed exceed the limit of 8, so the length rule must be the answer, and not
// the wrong-password message.
TEST_F(TerminalCli, APasswordLongerThanEightAtThePromptGetsTheRule) {
    const TerminalRun run = runOnTerminal({"/E", "/K=abc", "a.txt"}, work(), environment, "Secret123456789\n");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("a password has 1 to 8 characters"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Wrong Password !"), std::string::npos) << run.output;
    EXPECT_EQ(CHECKMARK((work() + "/a.txt").c_str()), 21);
}

}  // namespace
