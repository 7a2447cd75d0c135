// The terminal prompt on a real pseudo-terminal: no echo while typing, and
// the terminal's settings back afterwards, also when the user presses Ctrl-C.

#include "platform/PasswordPrompt.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// A child process on its own pseudo-terminal; the parent plays the user.
class PromptOnPty : public ::testing::Test {
protected:
    // Forks; the child runs `body` and exits with its result.
    template <typename Body>
    void start(Body body) {
        // The child gets the new terminal as stdin, stdout, stderr and controlling terminal. The
        // last one matters for the Ctrl-C test: without it the interrupt character would reach
        // nobody as a signal.
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        ASSERT_GE(m_pid, 0) << "forkpty";
        // _exit runs no destructors or exit handlers of the forked test program and flushes no
        // stdio buffers, so a body that prints must call fflush itself.
        if (m_pid == 0) ::_exit(body());
    }
    void TearDown() override {
        // wait() sets m_pid to -1 once the child is reaped; killing an already reaped number could
        // hit an unrelated process that got it next.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    // Reads what the terminal shows until `expected` appears or 10 s pass.
    std::string readUntil(const std::string& expected) {
        // Up to 100 polls of 100 ms each make the 10 s. The search covers all of m_screen, so text
        // that arrived during an earlier call counts too.
        for (int waited = 0; waited < 100 && m_screen.find(expected) == std::string::npos; ++waited) {
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                char buffer[256];
                ssize_t n = ::read(m_master, buffer, sizeof buffer);
                // On Linux, reading the master fails with EIO once the child's side is closed;
                // what was collected so far is still returned.
                if (n <= 0) break;
                m_screen.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return m_screen;
    }
    void type(const std::string& text) { ASSERT_EQ(::write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    int wait() {
        int status = 0;
        // 1000 rounds of about 10 ms give the child roughly 10 s to end.
        for (int waited = 0; waited < 1000; ++waited) {
            // Drain the terminal so that the child never blocks on output.
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, 10) > 0) {
                char buffer[256];
                ssize_t n = ::read(m_master, buffer, sizeof buffer);
                if (n > 0) m_screen.append(buffer, static_cast<std::size_t>(n));
            }
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            // After a hangup poll returns at once, so without this pause the rounds would be used
            // up in a moment, perhaps before the child can be reaped.
            if (fd.revents & (POLLHUP | POLLERR)) ::usleep(10000);
        }
        ADD_FAILURE() << "the prompt did not end";
        return -1;
    }
    bool echoOn() {
        termios t{};
        // On Linux the master reports the settings of the child's side, so the parent sees the
        // echo flag that the child switches.
        EXPECT_EQ(::tcgetattr(m_master, &t), 0);
        return (t.c_lflag & ECHO) != 0;
    }

    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_screen;
};

TEST_F(PromptOnPty, ReadsTheLineWithoutEchoAndRestoresTheTerminal) {
    start([] {
        auto secret = platform::promptPassword("Password: ");
        termios t{};
        ::tcgetattr(STDIN_FILENO, &t);
        const bool echoBack = (t.c_lflag & ECHO) != 0;
        std::printf("\n<%s>\n", secret ? std::string(secret->view()).c_str() : "none");
        std::fflush(stdout);
        // The child judges the echo flag itself right after the prompt returns: 0 needs both a
        // secret and echo switched on again, 3 means one is missing.
        return secret && echoBack ? 0 : 3;
    });
    ASSERT_TRUE(echoOn());
    readUntil("Password: ");
    type("hidden123\n");
    readUntil(">");
    EXPECT_EQ(wait(), 0);
    const auto printed = m_screen.find("<hidden123>");
    ASSERT_NE(printed, std::string::npos) << m_screen;
    // The typed text shows only in the child's own print-out, never as echo.
    EXPECT_EQ(m_screen.substr(0, printed).find("hidden"), std::string::npos) << m_screen;
    EXPECT_TRUE(echoOn());
}

TEST_F(PromptOnPty, CtrlCLeavesTheTerminalAsItWas) {
    start([] {
        (void)platform::promptPassword("Password: ");
        return 4;  // not reached: SIGINT ends the process
    });
    readUntil("Password: ");
    // No line end, so the prompt is still waiting when the echo flag is read and when the
    // interrupt comes.
    type("half");
    EXPECT_FALSE(echoOn()) << "echo is off while the prompt waits";
    type("\x03");  // the terminal's interrupt character
    const int status = wait();
    // The process must die of the signal itself. A prompt that swallowed SIGINT and returned would
    // end with exit code 4 and fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(echoOn());
}

TEST_F(PromptOnPty, EndOfInputGivesNoSecret) {
    start([] {
        auto secret = platform::promptPassword("Password: ");
        return secret ? 5 : 0;
    });
    readUntil("Password: ");
    type("\x04");  // Ctrl-D on an empty line
    EXPECT_EQ(wait(), 0);
    EXPECT_TRUE(echoOn());
}

TEST(PromptWithoutTerminal, GivesNothing) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();  // no controlling terminal any more
        ::_exit(!platform::haveTerminal() && !platform::promptPassword("x: ") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct LineCase {
    const char* name;
    std::string input;
    std::size_t maxLength;
    // nullopt means no line at all or one too long; an empty string means a line was read and it
    // was empty.
    std::optional<std::string> expected;
};

class ReadSecretLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadSecretLine, TakesOneLineWithoutItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The short input fits into the pipe's buffer, so it can be written whole before anyone reads.
    // Closing the write end afterwards lets the reader meet the end of input in the cases without
    // a line end.
    ASSERT_EQ(::write(fds[1], GetParam().input.data(), GetParam().input.size()),
              static_cast<ssize_t>(GetParam().input.size()));
    ::close(fds[1]);
    auto line = platform::readSecretLine(fds[0], GetParam().maxLength);
    ::close(fds[0]);
    ASSERT_EQ(line.has_value(), GetParam().expected.has_value());
    if (line) {
        EXPECT_EQ(line->view(), *GetParam().expected);
    }
}

// The limit counts the text without its line end: with 4, "abcd\n" is accepted and "abcde\n" gives
// nothing instead of a shortened "abcd". In the first case "next" must stay out of the result.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadSecretLine,
    ::testing::Values(LineCase{"LineFeed", "value\nnext\n", 64, "value"},
                      LineCase{"CarriageReturnLineFeed", "value\r\n", 64, "value"},
                      LineCase{"NoLineEnd", "value", 64, "value"},
                      LineCase{"EmptyLine", "\n", 64, ""},
                      LineCase{"Nothing", "", 64, std::nullopt},
                      LineCase{"ExactlyTheLimit", "abcd\n", 4, "abcd"},
                      LineCase{"LongerThanTheLimit", "abcde\n", 4, std::nullopt}),
    testsupport::caseName);

}  // namespace
