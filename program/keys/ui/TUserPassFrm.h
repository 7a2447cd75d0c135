#pragma once
// The password dialog UserPassFrm: re-enciphers the key book under a new
// password. While the run is still logged in with the factory password, the
// old password is filled in and cannot be changed.

#include <QDialog>

#include <string>
#include <string_view>

#include "platform/qt/HelpDesk.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/Login.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keys::ui {

class TUserPassFrm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHelpContext = 7;
    // Shown when the key file could not be rewritten; the password stays.
    static constexpr std::string_view kNotChangedText = "Password Not Changed !";

    TUserPassFrm(Login& login, KeyMessages& messages, platform::qt::HelpDesk& help,
                 std::string factoryPassword, QWidget* parent = nullptr);

    void OKBtnClick();
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormActivate();
    void FormClose();
    void OldPassEdtChange();

    Login& m_login;
    KeyMessages& m_messages;
    platform::qt::HelpDesk& m_help;
    std::string m_factoryPassword;
    QGroupBox* m_group;
    QLabel* m_oldPassLbl;
    QLabel* m_newPassLbl;
    QLabel* m_confirmLbl;
    QLineEdit* m_oldPassEdt;
    QLineEdit* m_newPassEdt;
    QLineEdit* m_confirmEdt;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
    QPushButton* m_helpBtn;
};

}  // namespace keys::ui
