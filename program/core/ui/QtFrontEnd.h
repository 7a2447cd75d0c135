#pragma once
// The Qt front end of tessaro: the windowed program, and the progress window
// and login dialog of a command-line run that has a display.

#include <memory>

#include "program/core/CmdlineUi.h"
#include "program/core/MessageCatalogue.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/Login.h"

namespace core::ui {

// Whether windows can be shown: a Qt platform chosen explicitly
// (QT_QPA_PLATFORM, e.g. offscreen), or a Wayland or X11 display that accepts
// a connection. A display that is named but gone (a stale DISPLAY) counts as
// none, since Qt would end the program on it.
bool displayAvailable();

// The windowed program: creates every window in the program's order (the main
// window, login, key book, options, new key, password, progress window,
// about box, first key file), shows the main window and runs until it closes. Returns the
// exit code; without a display it says so on standard error and returns 2.
int runWindowedProgram(int& argc, char** argv, const MessageCatalogue& catalogue);

// For a command-line run: the progress window and login dialog when a
// display is there and the run was not started from a terminal (where the
// terminal's own progress line and prompt serve better); nullptr otherwise.
// `terminal` still receives usage problems and the closing summary. The
// result owns the application object and must outlive the run.
std::unique_ptr<CmdlineUi> makeDisplayCmdlineUi(int& argc, char** argv, const MessageCatalogue& catalogue,
                                                keys::Login& login, keys::KeyMessages& messages,
                                                CmdlineUi& terminal);

}  // namespace core::ui
