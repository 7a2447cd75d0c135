#pragma once
// How the key logic speaks to the user. The program implements it: the
// windowed program with message boxes, a command-line run with its report
// file, `tessaro-keys` on standard error.

#include <string>
#include <string_view>

namespace keys {

class KeyMessages {
public:
    virtual ~KeyMessages() = default;

    // The catalogue's text for `text`, or `text` itself when the catalogue
    // has none.
    virtual std::string translateText(std::string_view text) const = 0;

    // A failure message of the key file ("Missing Keys File !"): an error box
    // while the main window is shown, a line of the report in a command-line
    // run.
    virtual void messageRep(std::string_view message) = 0;

    // An error box the user asked for by pressing a button (a wrong password
    // in the login or password dialog). It is a box also in a command-line
    // run, where only the login dialog can raise it; where a program has no
    // boxes, it goes where messageRep goes.
    virtual void showError(std::string_view message) { messageRep(message); }
};

}  // namespace keys
