#pragma once
// The login check and the password change, without their dialogs. The login
// dialog, the silent login of the window start-up and the command-line run
// all go through okBtnClick; the password dialog through changePassword. The
// enabling rules of the dialogs' OK buttons are pure functions here, so that
// every front end enables the same way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "program/keys/KeyFile.h"
#include "program/keys/KeyMessages.h"

namespace keys {

enum class PasswordChangeResult {
    WrongOldPassword,  // "Wrong Password !" was shown; nothing written
    Changed,           // the key file is enciphered under the new password
    NotWritten,        // the key file could not be rewritten; login key word unchanged
};

class Login {
public:
    // Who runs the login check: the user pressing OK in the login dialog, the
    // main window's silent login, or a command-line run.
    enum class Sender { Button, MainWindow, None };

    static constexpr std::string_view kDefaultFactoryPassword = "TIDEPOOL";
    static constexpr std::size_t kPasswordMaxLength = 8;

    Login(KeyFile& keyFile, KeyMessages& messages) : m_keyFile(keyFile), m_messages(messages) {}

    // The login check: verifies `password` against the key file (which makes
    // its key word the login key word, whatever the outcome) and sets
    // loginOk. A wrong password pressed with the button shows "Wrong Password
    // !"; a direct call shows nothing.
    bool okBtnClick(std::string_view password, Sender sender);

    // The password dialog's OK: the old password is checked against the login
    // key word of this run, not against the file, and the key records must
    // read as key records under it (KeyFile::recordsReadAsKeys; otherwise it
    // is the check record's twin of the password and counts as wrong); then
    // the key file is re-enciphered under `newPassword`. A successful change clears
    // factoryLogin, so the next change asks for the old password.
    PasswordChangeResult changePassword(std::string_view oldPassword, std::string_view newPassword);

    bool loginOk() const { return m_loginOk; }
    void setLoginOk(bool ok) { m_loginOk = ok; }
    bool factoryLogin() const { return m_factoryLogin; }
    void setFactoryLogin(bool factory) { m_factoryLogin = factory; }

    // The setting FactoryPassword: TESSARO_FACTORY_PASSWORD when set,
    // otherwise "TIDEPOOL". `getSetting` reads a setting by name (nullopt
    // when unset); the default reads the environment. The text is taken as
    // it stands: the login upper-cases it like any other password.
    using SettingReader = std::function<std::optional<std::string>(std::string_view)>;
    static std::string factoryPassword(const SettingReader& getSetting = {});

    // TLoginFrm.PassEdtChange: OK is enabled exactly when a password is there.
    static bool loginOkEnabled(std::string_view password) { return !password.empty(); }

    // TUserPassFrm.OldPassEdtChange: OK is enabled exactly when the new
    // password is not empty, equals the confirmation, the old password is not
    // empty and the new one differs from it. The edits upper-case what is
    // typed, so the comparison is of upper-cased texts.
    static bool changeOkEnabled(std::string_view oldPassword, std::string_view newPassword,
                                std::string_view confirmation);

private:
    KeyFile& m_keyFile;
    KeyMessages& m_messages;
    bool m_loginOk = false;
    bool m_factoryLogin = false;
};

}  // namespace keys
