/*
 * Shows a command-line run as one progress line rewritten in place, with messages and a closing
 * summary on lines of their own. showFile and setGauge store the latest state and call draw, which
 * leaves the cursor on the line and marks it open. The methods that print other text call endLine
 * first, so that it does not land behind the bar. The line texts come from static functions that
 * use nothing but their arguments.
 */
#include "program/core/TerminalCmdlineUi.h"

#include "platform/PasswordPrompt.h"
#include "program/keys/Login.h"

#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace core {

namespace {

constexpr std::size_t kBarWidth = 20;
constexpr std::size_t kDefaultColumns = 80;

// Asked anew for each drawing, so a resized window is followed. A failed query or a reported width
// of 0 falls back to 80 columns.
std::size_t terminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

// Control characters in a file name would move the cursor or worse.
std::string printable(std::string_view text) {
    std::string out(text);
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and turn into "?".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

}  // namespace

TerminalCmdlineUi TerminalCmdlineUi::forStandardError() {
    return TerminalCmdlineUi(stderr, ::isatty(STDERR_FILENO) == 1);
}

std::string TerminalCmdlineUi::progressLine(std::string_view name, std::size_t number, std::size_t count,
                                            std::size_t position, std::size_t maximum, std::size_t width) {
    // Rounds down, so the bar is full only at the maximum: 3 of 8 gives 60 / 8 = 7 marks. The cap
    // keeps kBarWidth - filled below from wrapping around, and a maximum of 0 gives an empty bar
    // instead of a division by zero.
    const std::size_t filled = maximum == 0 ? 0 : std::min(kBarWidth, position * kBarWidth / maximum);
    std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                       std::to_string(number) + "/" + std::to_string(count) + " ";
    std::string shown = printable(name);
    // Keep the line within the terminal so that "\r" can redraw it; a long
    // name loses its beginning, the file's own name stays visible.
    const std::size_t room = width > line.size() + 1 ? width - line.size() - 1 : 0;
    // At width 40 with "2/5" the part before the name takes 27 characters, which leaves room for
    // 12: a longer name becomes "..." and its last 9. With room for 3 or fewer the name is left
    // out.
    if (shown.size() > room) shown = room > 3 ? "..." + shown.substr(shown.size() - (room - 3)) : "";
    return line + shown;
}

std::string TerminalCmdlineUi::summaryLine(const RunSummary& summary) {
    std::string line = "tessaro: ";
    if (summary.stopped)
        line += std::to_string(summary.processed) + " of " + std::to_string(summary.files) + " processed, stopped";
    else
        line += std::to_string(summary.files) + " file" + (summary.files == 1 ? "" : "s");
    line += ", " + std::to_string(summary.failures) + " failed";
    line += summary.reportWritten ? "; report: " : "; the report could not be written: ";
    line += printable(summary.reportPath);
    return line;
}

void TerminalCmdlineUi::showFile(std::string_view path, std::size_t number, std::size_t count) {
    const auto slash = path.rfind('/');
    m_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    m_number = number;
    m_count = count;
    draw();
}

void TerminalCmdlineUi::setGauge(std::size_t position, std::size_t maximum) {
    m_position = position;
    m_maximum = maximum;
    // Until the first showFile the count is 0; the values are kept but no "0/0" line is drawn.
    if (m_count > 0) draw();
}

void TerminalCmdlineUi::draw() {
    if (!m_interactive) return;
    const std::string line = progressLine(m_name, m_number, m_count, m_position, m_maximum, terminalColumns(m_stream));
    // The escape sequence clears the line, so a shorter text leaves no tail of a longer one. The
    // flush is needed because no newline follows.
    std::fprintf(m_stream, "\r\033[K%s", line.c_str());
    std::fflush(m_stream);
    m_lineOpen = true;
}

void TerminalCmdlineUi::endLine() {
    // Lets callers end the line without asking whether one was drawn; no stray empty line appears.
    if (!m_lineOpen) return;
    std::fputc('\n', m_stream);
    m_lineOpen = false;
}

std::optional<platform::Secret> TerminalCmdlineUi::showLoginDialog() {
    if (!platform::haveTerminal()) return std::nullopt;
    endLine();
    std::optional<platform::Secret> typed = platform::promptPassword("Password: ");
    // The rule of the window's password fields: a longer password cannot be
    // the one the key file was made under, so it is refused with the rule
    // rather than with "Wrong Password !".
    if (typed && (typed->empty() || typed->size() > keys::Login::kPasswordMaxLength)) {
        // Printed even when progress is off. The caller gets the same empty result as for a login
        // without a terminal.
        std::fprintf(m_stream, "tessaro: a password has 1 to 8 characters\n");
        std::fflush(m_stream);
        return std::nullopt;
    }
    return typed;
}

bool TerminalCmdlineUi::canAskForPassword() const { return platform::haveTerminal(); }

void TerminalCmdlineUi::showError(std::string_view text) {
    endLine();
    std::fprintf(m_stream, "tessaro: %s\n", printable(text).c_str());
    std::fflush(m_stream);
}

void TerminalCmdlineUi::showUsage(std::string_view problem, std::string_view usage) {
    endLine();
    // Only the problem is filtered: printable would turn the line breaks of the usage text into
    // "?".
    std::fprintf(m_stream, "tessaro: %s\n%s\n", printable(problem).c_str(), std::string(usage).c_str());
    std::fflush(m_stream);
}

void TerminalCmdlineUi::runEnded(const RunSummary& summary) {
    endLine();
    // Without a terminal nothing is said here, not even that the login failed.
    if (!m_interactive) return;
    if (summary.loginFailed)
        std::fprintf(m_stream, "tessaro: login failed; no file was processed\n");
    else
        std::fprintf(m_stream, "%s\n", summaryLine(summary).c_str());
    std::fflush(m_stream);
}

}  // namespace core
