/*
 * Builds the windows as members of one object, handing each the services it uses, then links those
 * that need one another. A window's Qt parent is declared before it, so the child is destroyed
 * first and no parent tries to delete a member.
 */
#include "program/core/ui/ProgramWindows.h"

namespace core::ui {

ProgramWindows::ProgramWindows(const ProgramWindowParts& parts)
    : MainFrm(parts.main),
      LoginFrm(parts.main.login, parts.messages, &MainFrm),
      KeysFrm(parts.main.keyFile, parts.messages, parts.main.boxes, parts.main.help, &MainFrm),
      OptionsFrm(keys::ui::ProcessingOptions{parts.main.state.KeepPlainBackup, parts.main.state.VerifyToggle,
                                             parts.main.state.WipeBackup},
                 parts.main.state.monitor, MainFrm.passwordMnu(), parts.messages, parts.main.help, &MainFrm),
      NewKeyFrm(parts.main.keyFile, parts.messages, parts.main.boxes, parts.main.help, &KeysFrm),
      UserPassFrm(parts.main.login, parts.messages, parts.main.help, parts.main.factoryPassword, &MainFrm),
      CmdlineFrm(parts.main.catalogue, parts.main.boxes, nullptr, &MainFrm),
      AboutFrm(MainFrm.TgdImgPicture(), parts.main.catalogue, &MainFrm),
      FirstKeyFrm(parts.messages, parts.main.boxes, parts.main.factoryPassword, &MainFrm) {
    // The windows passed here are built after the ones that receive them, so they come by setter
    // once all exist.
    KeysFrm.setNewKeyFrm(&NewKeyFrm);
    OptionsFrm.setUserPassFrm(&UserPassFrm);
    MainFrm.setDialogs(MainFrmDialogs{&LoginFrm, &KeysFrm, &OptionsFrm, &UserPassFrm, &AboutFrm, &FirstKeyFrm});
}

}  // namespace core::ui
