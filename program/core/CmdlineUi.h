#pragma once
// What a command-line run shows while it works: the progress window with the
// name of the file being processed and its gauge, and the login dialog. A
// terminal backs it with a progress line on standard error and a password
// prompt without echo (TerminalCmdlineUi); the windowed program backs it with
// its progress window and login dialog when a display is there.

#include "platform/Secret.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct RunSummary {
    std::size_t files = 0;      // files found
    std::size_t processed = 0;  // files looked at before the run ended
    std::size_t failures = 0;   // files that failed or were refused
    bool stopped = false;       // a signal ended the run early
    bool reportWritten = true;  // every entry reached the report file
    bool loginFailed = false;  // no file was looked at
    std::string reportPath;    // full path of the report file
};

class CmdlineUi {
public:
    virtual ~CmdlineUi() = default;

    // MessageLbl: the file about to be processed, the n-th of `count`.
    virtual void showFile(std::string_view path, std::size_t number, std::size_t count) = 0;
    // CryptGge: position out of maximum (minimum 0).
    virtual void setGauge(std::size_t position, std::size_t maximum) = 0;
    // The login dialog, modally: the entered password, or nullopt when it
    // was cancelled or cannot be shown.
    virtual std::optional<platform::Secret> showLoginDialog() = 0;
    // Whether showLoginDialog can ask anyone at all (a terminal or a display
    // is there); without, a wrong password given with the run is said at once.
    virtual bool canAskForPassword() const { return true; }
    // An error box the user's own action raised (a wrong password entered in
    // the login dialog).
    virtual void showError(std::string_view text) = 0;
    // The arguments cannot be used; `usage` tells how they should be.
    virtual void showUsage(std::string_view problem, std::string_view usage) = 0;
    // The run is over.
    virtual void runEnded(const RunSummary& summary) = 0;
};

}  // namespace core
