#include "platform/PasswordPrompt.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/UniqueFd.h"

namespace platform {

namespace {

using linux_backing::UniqueFd;

// What a signal handler needs to put the terminal back. Only one prompt runs
// at a time (the program has one thread that asks).
volatile sig_atomic_t g_ttyFd = -1;
struct termios g_savedTermios;
volatile sig_atomic_t g_interrupted = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void restoreOnSignal(int sig) {
    int saved = errno;
    if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSANOW, &g_savedTermios);
    g_interrupted = 1;
    // Hand the signal to whoever had it before: it is delivered as soon as
    // this handler returns.
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    ::raise(sig);
    errno = saved;
}

// Puts the terminal and the signal dispositions back when the prompt ends,
// whichever way it ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &g_savedTermios) != 0) return;
        g_interrupted = 0;
        g_ttyFd = fd;
        struct sigaction action {};
        action.sa_handler = restoreOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the read must see EINTR
        for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            ::sigaction(kSignals[i], &action, &g_previous[i]);
        struct termios quiet = g_savedTermios;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        m_installed = true;
    }
    ~EchoOff() {
        if (!m_installed) return;
        // Also after a signal: putting back the same settings twice is harmless.
        g_ttyFd = -1;
        ::tcsetattr(m_fd, TCSANOW, &g_savedTermios);
        for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return m_active; }

private:
    int m_fd;
    bool m_installed = false;
    bool m_active = false;
};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to a line end; nullopt on end of input before any line end, on an
// error, on an interrupting signal or on a line longer than maxLength.
std::optional<Secret> readLine(int fd, std::size_t maxLength, bool eofEndsLine) {
    Secret line;
    bool tooLong = false;
    bool any = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR && !g_interrupted) continue;
            return std::nullopt;
        }
        if (n == 0) {
            if (eofEndsLine && any && !tooLong) return line;
            return std::nullopt;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() >= maxLength) tooLong = true;
        else line.append(c);
    }
    if (tooLong) return std::nullopt;
    if (!line.empty() && line.view().back() == '\r') {
        Secret trimmed(line.view().substr(0, line.size() - 1));
        return trimmed;
    }
    return line;
}

}  // namespace

bool haveTerminal() {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    return tty.valid() && ::isatty(tty.get());
}

std::optional<Secret> promptPassword(std::string_view prompt) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty || !::isatty(tty.get())) return std::nullopt;
    std::optional<Secret> line;
    {
        EchoOff quiet(tty.get());
        if (!quiet.active()) return std::nullopt;  // never read a secret with echo on
        writeAll(tty.get(), prompt);
        line = readLine(tty.get(), 1024, false);
    }
    // The user's Enter was not echoed: end the prompt's line ourselves.
    writeAll(tty.get(), "\n");
    return line;
}

std::optional<Secret> readSecretLine(int fd, std::size_t maxLength) {
    return readLine(fd, maxLength, true);
}

}  // namespace platform
