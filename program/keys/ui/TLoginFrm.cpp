/*
 * Takes a password and either checks it through Login or hands it to the caller. m_checkOnOk
 * chooses between the two when OK is clicked: showModalLogin leaves it true, askPassword clears it
 * for the length of its own exec(). OKBtnClick does the check itself and needs no visible dialog,
 * only text in the field. The two modal calls empty the field before and after use.
 */
#include "program/keys/ui/TLoginFrm.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Secret.h"
#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"
#include "program/keys/ui/DialogControls.h"
#include "program/keys/ui/DialogTexts.h"

namespace keys::ui {

using platform::qt::named;
using platform::qt::Pictures;

TLoginFrm::TLoginFrm(Login& login, KeyMessages& messages, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithSystemMenu), m_login(login), m_messages(messages) {
    setObjectName(QStringLiteral("LoginFrm"));
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);

    m_passLbl = named(new QLabel(this), "PassLbl");
    m_passEdt = passwordEdit(this, "PassEdt");
    m_passLbl->setBuddy(m_passEdt);
    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_okBtn->setDefault(true);
    m_okBtn->setEnabled(false);
    m_cancelBtn = glyphButton(this, "CancelBtn", Pictures::Glyph::Cancel);

    auto* picture = new QLabel(this);
    picture->setPixmap(Pictures::key(40));
    auto* fields = new QGridLayout;
    fields->addWidget(picture, 0, 0, 2, 1);
    fields->addWidget(m_passLbl, 0, 1);
    fields->addLayout(withPasswordRule(m_passEdt, m_messages), 1, 1);
    auto* buttons = buttonRow({m_okBtn, m_cancelBtn});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addLayout(buttons);

    onEdited(this, {m_passEdt}, [this] { PassEdtChange(); });
    connect(m_okBtn, &QPushButton::clicked, this, [this] {
        // In askPassword's mode OK only closes the dialog; the text stays in the field for
        // askPassword to read.
        if (!m_checkOnOk) {
            accept();
            return;
        }
        const bool ok = OKBtnClick(Login::Sender::Button);
        // A failed check closes the dialog too, with Rejected, so showModalLogin returns false for
        // a wrong password as it does for Cancel.
        done(ok ? Accepted : Rejected);
    });
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    FormCreate();
}

void TLoginFrm::FormCreate() {
    setWindowTitle(translated(m_messages, "Login"));
    translateButtons(m_messages, m_okBtn, m_cancelBtn);
    m_passLbl->setText(translated(m_messages, "Enter Password"));
    fixClientSize(*this, QSize(290, 114));
}

void TLoginFrm::PassEdtChange() {
    m_okBtn->setEnabled(Login::loginOkEnabled(platform::qt::toBytes(m_passEdt->text())));
}

bool TLoginFrm::OKBtnClick(Login::Sender sender) {
    const platform::Secret password(platform::qt::toBytes(m_passEdt->text()));
    const bool ok = m_login.okBtnClick(password.view(), sender);
    // Sets the result without closing anything, so the check also works while the dialog is not
    // shown.
    setResult(ok ? Accepted : Rejected);
    return ok;
}

void TLoginFrm::setPassword(const QString& password) {
    // Upper-casing comes first, so the limit is tested on the text that will stand in the field.
    // The copy is needed because validate and fixup may change their argument.
    QString text = platform::qt::upperAscii(password);
    int pos = 0;
    const platform::qt::UpperBytesValidator limit(Login::kPasswordMaxLength, nullptr);
    if (limit.validate(text, pos) != QValidator::Acceptable) limit.fixup(text);
    m_passEdt->setText(text);
}

void TLoginFrm::clearPassword() { m_passEdt->clear(); }

bool TLoginFrm::showModalLogin() {
    clearPassword();
    m_passEdt->setFocus();
    const bool ok = exec() == Accepted;
    clearPassword();
    return ok;
}

std::optional<platform::Secret> TLoginFrm::askPassword() {
    clearPassword();
    m_checkOnOk = false;
    m_passEdt->setFocus();
    const bool entered = exec() == Accepted;
    // Restored as soon as exec() returns, so that a later showModalLogin checks the password
    // again.
    m_checkOnOk = true;
    std::optional<platform::Secret> password;
    // The field must be read before clearPassword below; closing the dialog does not empty it.
    if (entered) password.emplace(platform::qt::toBytes(m_passEdt->text()));
    clearPassword();
    return password;
}

}  // namespace keys::ui
