/*
 * Keeps the login state on top of KeyFile, which holds the login key word itself. okBtnClick has
 * to run first: it sets that key word, and changePassword compares the old password's key word
 * with it. The two static functions touch no login state.
 */
#include "program/keys/Login.h"

#include "platform/AsciiText.h"

#include <cstdlib>

namespace keys {

bool Login::okBtnClick(std::string_view password, Sender sender) {
    const bool ok = m_keyFile.verifyPassword(password);
    if (!ok && sender == Sender::Button) m_messages.showError(m_messages.translateText("Wrong Password !"));
    // A failed attempt also clears an earlier success, because verifyPassword has replaced the
    // login key word by then.
    m_loginOk = ok;
    return ok;
}

PasswordChangeResult Login::changePassword(std::string_view oldPassword, std::string_view newPassword) {
    // The twin of the password passes the check record but reads the records
    // as garbage: re-keying under it would lose every key.
    if (KeyFile::passwordKeyWord(oldPassword) != m_keyFile.loginKeyWord() || !m_keyFile.recordsReadAsKeys()) {
        m_messages.showError(m_messages.translateText("Wrong Password !"));
        return PasswordChangeResult::WrongOldPassword;
    }
    // After a failed rewrite the login key word and factoryLogin stay as they were, so the same
    // old password works for another try.
    if (!m_keyFile.rekeyKeyFile(newPassword)) return PasswordChangeResult::NotWritten;
    m_factoryLogin = false;
    return PasswordChangeResult::Changed;
}

std::string Login::factoryPassword(const SettingReader& getSetting) {
    std::optional<std::string> set;
    if (getSetting) {
        set = getSetting("TESSARO_FACTORY_PASSWORD");
    } else if (const char* env = std::getenv("TESSARO_FACTORY_PASSWORD"); env && *env) {
        set = std::string(env);
    }
    if (set && !set->empty()) return *set;
    return std::string(kDefaultFactoryPassword);
}

bool Login::changeOkEnabled(std::string_view oldPassword, std::string_view newPassword,
                            std::string_view confirmation) {
    const std::string oldUpper = platform::upperAscii(oldPassword);
    const std::string newUpper = platform::upperAscii(newPassword);
    const std::string confirmUpper = platform::upperAscii(confirmation);
    // Changing "abc" to "ABC" is refused: both upper-case to the same text and so give the same
    // key word.
    return !newUpper.empty() && newUpper == confirmUpper && !oldUpper.empty() && newUpper != oldUpper;
}

}  // namespace keys
