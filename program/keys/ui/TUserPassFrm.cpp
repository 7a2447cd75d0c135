/*
 * Lets the user replace the password through a Login object. The constructor builds and wires the
 * widgets, then FormCreate gives them their texts and the dialog its fixed size. At each showing
 * FormActivate prepares the old-password field, and while the user types, OldPassEdtChange decides
 * whether OK can be pressed. OKBtnClick hands the old and new passwords to Login and closes the
 * dialog with the outcome. OK and Cancel both end in done(), which empties the fields because the
 * same object can be shown again.
 */
#include "program/keys/ui/TUserPassFrm.h"

#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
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

// The login, messages and help desk are kept as references and must outlive the dialog. The
// factory password is taken by value and moved into the dialog's own copy, which FormActivate
// reads at later showings.
TUserPassFrm::TUserPassFrm(Login& login, KeyMessages& messages, platform::qt::HelpDesk& help,
                           std::string factoryPassword, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithoutButtons),
      m_login(login),
      m_messages(messages),
      m_help(help),
      m_factoryPassword(std::move(factoryPassword)) {
    setObjectName(QStringLiteral("UserPassFrm"));
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);

    m_group = named(new QGroupBox(this), "PassGrp");
    m_oldPassLbl = named(new QLabel(m_group), "OldPassLbl");
    m_newPassLbl = named(new QLabel(m_group), "NewPassLbl");
    m_confirmLbl = named(new QLabel(m_group), "ConfirmLbl");
    m_oldPassEdt = passwordEdit(m_group, "OldPassEdt");
    m_newPassEdt = passwordEdit(m_group, "NewPassEdt");
    m_confirmEdt = passwordEdit(m_group, "ConfirmEdt");
    m_oldPassLbl->setBuddy(m_oldPassEdt);
    m_newPassLbl->setBuddy(m_newPassEdt);
    m_confirmLbl->setBuddy(m_confirmEdt);
    auto* form = new QFormLayout(m_group);
    form->addRow(m_oldPassLbl, withPasswordRule(m_oldPassEdt, m_messages));
    form->addRow(m_newPassLbl, withPasswordRule(m_newPassEdt, m_messages));
    form->addRow(m_confirmLbl, withPasswordRule(m_confirmEdt, m_messages));

    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_okBtn->setDefault(true);
    // Disabled until an edit makes OldPassEdtChange allow it. As the default button it would
    // otherwise answer Enter on empty fields.
    m_okBtn->setEnabled(false);
    m_cancelBtn = glyphButton(this, "CancelBtn", Pictures::Glyph::Cancel);
    m_helpBtn = glyphButton(this, "HelpBtn", Pictures::Glyph::Help);

    auto* picture = new QLabel(this);
    picture->setPixmap(Pictures::glyph(Pictures::Glyph::Password, 48));
    auto* top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addWidget(m_group, 1);
    auto* buttons = buttonRow({m_okBtn, m_cancelBtn, m_helpBtn});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addStretch();
    layout->addLayout(buttons);

    onEdited(this, {m_oldPassEdt, m_newPassEdt, m_confirmEdt}, [this] { OldPassEdtChange(); });
    connect(m_okBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    // reject() ends in the virtual done(), so cancelling empties the fields just as OK does.
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_helpBtn, &QPushButton::clicked, this, [this] { m_help.showTopic(this, kHelpContext); });
    // Must come after the widgets are created: it writes through the label and button pointers,
    // which have no initial value of their own.
    FormCreate();
}

void TUserPassFrm::FormCreate() {
    setWindowTitle(translated(m_messages, "New User Password"));
    translateButtons(m_messages, m_okBtn, m_cancelBtn, m_helpBtn);
    m_oldPassLbl->setText(translated(m_messages, "Old Password"));
    m_newPassLbl->setText(translated(m_messages, "New Password"));
    m_confirmLbl->setText(translated(m_messages, "Confirm"));
    fixClientSize(*this, QSize(394, 239));
}

void TUserPassFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

// Runs at each showing instead of once at construction, because done() has emptied the fields
// since the last one and a password change in between may have ended the factory login.
void TUserPassFrm::FormActivate() {
    if (m_login.factoryLogin()) {
        m_oldPassEdt->setText(platform::qt::upperAscii(platform::qt::fromBytes(m_factoryPassword)));
        m_oldPassEdt->setEnabled(false);
        // A disabled field cannot take the focus, so typing starts in the first field the user can
        // fill in.
        m_newPassEdt->setFocus();
    } else {
        // Undoes the disabling left by an earlier showing under the factory login.
        m_oldPassEdt->setEnabled(true);
        m_oldPassEdt->setFocus();
    }
}

void TUserPassFrm::OldPassEdtChange() {
    using platform::qt::toBytes;
    m_okBtn->setEnabled(Login::changeOkEnabled(toBytes(m_oldPassEdt->text()), toBytes(m_newPassEdt->text()),
                                               toBytes(m_confirmEdt->text())));
}

// The confirmation field is not read here. It counts only through changeOkEnabled, which has to
// allow the OK button before a click can arrive.
void TUserPassFrm::OKBtnClick() {
    const platform::Secret oldPassword(platform::qt::toBytes(m_oldPassEdt->text()));
    const platform::Secret newPassword(platform::qt::toBytes(m_newPassEdt->text()));
    const PasswordChangeResult result = m_login.changePassword(oldPassword.view(), newPassword.view());
    if (result == PasswordChangeResult::NotWritten) {
        // The key file could not be rewritten, so the old password still
        // opens it: a silent OK would let the user believe otherwise.
        m_messages.showError(m_messages.translateText(kNotChangedText));
    }
    // The dialog closes whatever the result; only a real change is reported to the caller as
    // Accepted.
    done(result == PasswordChangeResult::Changed ? Accepted : Rejected);
}

// Cancel, Escape and closing the window reach this override through reject(), so clearing the
// fields here covers those ways out as well as OK.
void TUserPassFrm::done(int result) {
    FormClose();
    QDialog::done(result);
}

void TUserPassFrm::FormClose() {
    m_oldPassEdt->clear();
    m_newPassEdt->clear();
    m_confirmEdt->clear();
}

}  // namespace keys::ui
