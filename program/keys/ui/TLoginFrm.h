#pragma once
// The login dialog LoginFrm. Its OK handler is also the silent login check:
// callers put a password into PassEdt and call OKBtnClick directly, without
// showing the dialog and without any box on a wrong password.

#include <QDialog>

#include <optional>

#include "platform/Secret.h"

#include "program/keys/KeyMessages.h"
#include "program/keys/Login.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace keys::ui {

class TLoginFrm final : public QDialog {
    Q_OBJECT
public:
    TLoginFrm(Login& login, KeyMessages& messages, QWidget* parent = nullptr);

    // The login check with `sender`; sets the dialog's result (Accepted when
    // the password verifies) and returns whether it did.
    bool OKBtnClick(Login::Sender sender);

    // The password field, for the callers' direct checks. The password is
    // upper-cased and cut to the field's 8 bytes as if typed.
    void setPassword(const QString& password);
    void clearPassword();

    // Shows the dialog modally with an empty field; true when it ended with OK.
    bool showModalLogin();

    // Shows the dialog modally only to take a password, which the caller then
    // checks itself (a command-line run): the entered password, or nullopt
    // when the dialog was cancelled.
    std::optional<platform::Secret> askPassword();

private:
    void FormCreate();
    void PassEdtChange();

    Login& m_login;
    KeyMessages& m_messages;
    bool m_checkOnOk = true;
    QLabel* m_passLbl;
    QLineEdit* m_passEdt;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
};

}  // namespace keys::ui
