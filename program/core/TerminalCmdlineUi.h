#pragma once
// The command-line run's display without a window system: a progress line on
// standard error (the file's name, n of N and a bar) and a last summary line,
// both only when standard error is a terminal; the login as a password
// prompt on the controlling terminal without echo. Without a terminal the
// login counts as cancelled.

#include "program/core/CmdlineUi.h"

#include <cstdio>

namespace core {

class TerminalCmdlineUi final : public CmdlineUi {
public:
    // `stream` is where progress and messages go; `interactive` tells whether
    // it is a terminal (progress and summary are drawn only then).
    TerminalCmdlineUi(std::FILE* stream, bool interactive) : m_stream(stream), m_interactive(interactive) {}
    static TerminalCmdlineUi forStandardError();

    void showFile(std::string_view path, std::size_t number, std::size_t count) override;
    void setGauge(std::size_t position, std::size_t maximum) override;
    std::optional<platform::Secret> showLoginDialog() override;
    bool canAskForPassword() const override;
    void showError(std::string_view text) override;
    void showUsage(std::string_view problem, std::string_view usage) override;
    void runEnded(const RunSummary& summary) override;

    // The progress line for one state, without the leading carriage return.
    static std::string progressLine(std::string_view name, std::size_t number, std::size_t count,
                                    std::size_t position, std::size_t maximum, std::size_t width);
    static std::string summaryLine(const RunSummary& summary);

private:
    void draw();
    void endLine();

    std::FILE* m_stream;
    bool m_interactive;
    bool m_lineOpen = false;
    std::string m_name;
    std::size_t m_number = 0;
    std::size_t m_count = 0;
    std::size_t m_position = 0;
    std::size_t m_maximum = 0;
};

}  // namespace core
