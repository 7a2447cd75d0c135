#pragma once
// Every window of the program, created once, in the program's order: the
// main window first, then the login, key book, options, new-key and password
// dialogs, the progress window and the about box (and the offer of a first
// key file). The members are declared in that order, so constructing them is
// the creation order; they are destroyed in reverse.

#include <string>

#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/core/ui/TAboutFrm.h"
#include "program/core/ui/TCmdlineFrm.h"
#include "program/core/ui/TMainFrm.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/ui/TFirstKeyFrm.h"
#include "program/keys/ui/TKeysFrm.h"
#include "program/keys/ui/TLoginFrm.h"
#include "program/keys/ui/TNewKeyFrm.h"
#include "program/keys/ui/TOptionsFrm.h"
#include "program/keys/ui/TUserPassFrm.h"

namespace core::ui {

struct ProgramWindowParts {
    MainFrmParts main;
    keys::KeyMessages& messages;
};

class ProgramWindows {
public:
    explicit ProgramWindows(const ProgramWindowParts& parts);

    TMainFrm MainFrm;
    keys::ui::TLoginFrm LoginFrm;
    keys::ui::TKeysFrm KeysFrm;
    keys::ui::TOptionsFrm OptionsFrm;
    keys::ui::TNewKeyFrm NewKeyFrm;
    keys::ui::TUserPassFrm UserPassFrm;
    TCmdlineFrm CmdlineFrm;  // a windowed run never shows it
    TAboutFrm AboutFrm;
    keys::ui::TFirstKeyFrm FirstKeyFrm;
};

}  // namespace core::ui
