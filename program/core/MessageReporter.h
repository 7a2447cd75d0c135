#pragma once
// MessageRep: the program's single channel for the messages of the workflow,
// the key file and the command-line run. While the main window is visible a
// message is shown in an error box; otherwise it is appended to the report
// file "tessaro.rep" in the current directory. Callers pass finished,
// translated texts. Nothing here ever fails towards the caller.
//
// The report lies in a directory that other users may be able to write (a
// shared project folder, /tmp), so it is opened only when it is safe to
// append to: never through a symbolic link (O_NOFOLLOW), never when it is
// not a regular file (a FIFO, a device; the open does not block), never when
// another user owns it. A new report gets mode 0600. A refused report is said
// once through the notice (standard error by default) and the run goes on
// without a report; reportRefused() then tells the run to end as for a failed
// file.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace core {

// Shows one message in a modal error box with an OK button. The windowed
// program implements it with a message box.
class MessageDisplay {
public:
    virtual ~MessageDisplay() = default;
    virtual void showError(std::string_view text) = 0;
};

class MessageReporter {
public:
    static constexpr std::string_view kReportFileName = "tessaro.rep";
    static constexpr std::string_view kEntryEnd = "\r\n---------\r\n";

    // `display` may be null while no window can be shown; then every message
    // goes to the report. `reportPath` is opened afresh for every message, so
    // a relative name follows the current directory of the moment.
    explicit MessageReporter(MessageDisplay* display = nullptr,
                             std::string reportPath = std::string(kReportFileName))
        : m_display(display), m_reportPath(std::move(reportPath)) {}

    void MessageRep(std::string_view text);

    // Where the refusal of the report file is said; the default writes
    // "tessaro: ..." to standard error.
    using Notice = std::function<void(std::string_view)>;
    void setNotice(Notice notice) { m_notice = std::move(notice); }
    // True once the report file was refused; no entry is written after that.
    bool reportRefused() const noexcept { return m_refused; }

    // True exactly while the main window is shown.
    void setWindowVisible(bool visible) noexcept { m_windowVisible = visible; }
    bool windowVisible() const noexcept { return m_windowVisible; }
    void setDisplay(MessageDisplay* display) noexcept { m_display = display; }
    const std::string& reportPath() const noexcept { return m_reportPath; }
    // How many entries could not be appended to the report file (it cannot
    // be opened or written); a run compares the count before and after.
    std::size_t unwrittenEntries() const noexcept { return m_unwritten.load(); }

private:
    MessageDisplay* m_display;
    std::string m_reportPath;
    // A batch of the main window reports from its worker thread.
    std::atomic<bool> m_windowVisible = false;
    std::atomic<std::size_t> m_unwritten = 0;
    std::atomic<bool> m_refused = false;
    Notice m_notice;
};

// A file name as it goes into a message: every control character (below
// 0x20, and 0x7F) shown as \n, \r or \xNN, so that a name never starts a
// new line or a new entry of the report. Other bytes stand as they are.
std::string escapedName(std::string_view name);

}  // namespace core
