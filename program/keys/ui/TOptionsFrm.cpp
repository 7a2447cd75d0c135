/*
 * Shows three processing options as check boxes and gives access to the password dialog.
 * FormActivate loads the boxes from m_options when the dialog is shown, and OKBtnClick writes them
 * back, so changes that are cancelled are gone at the next showing. The constructor also applies
 * the monitor's restriction, which can disable the password button here and the menu action
 * outside this dialog.
 */
#include "program/keys/ui/TOptionsFrm.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"
#include "program/keys/ui/DialogControls.h"
#include "program/keys/ui/DialogTexts.h"
#include "program/keys/ui/TUserPassFrm.h"

namespace keys::ui {

using platform::qt::named;
using platform::qt::Pictures;

TOptionsFrm::TOptionsFrm(ProcessingOptions options, const MonitorFields& monitor, QAction* passwordMnu,
                         KeyMessages& messages, platform::qt::HelpDesk& help, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithSystemMenu), m_options(options), m_messages(messages), m_help(help) {
    setObjectName(QStringLiteral("OptionsFrm"));
    m_encPnl = named(new QGroupBox(this), "EncPnl");
    m_makeDecChk = named(new QCheckBox(m_encPnl), "MakeDecChk");
    m_warnChk = named(new QCheckBox(m_encPnl), "WarnChk");
    m_wipeChk = named(new QCheckBox(m_encPnl), "WipeChk");
    // These are only starting states; FormActivate replaces all three from m_options when the
    // dialog is shown.
    m_makeDecChk->setChecked(false);
    m_warnChk->setChecked(true);
    m_wipeChk->setChecked(true);
    auto* checks = new QVBoxLayout(m_encPnl);
    checks->addWidget(m_makeDecChk);
    checks->addWidget(m_warnChk);
    checks->addWidget(m_wipeChk);

    m_passBtn = named(new QPushButton(this), "PassBtn");
    m_passBtn->setIcon(Pictures::glyph(Pictures::Glyph::Password, 24));
    m_passBtn->setIconSize(QSize(24, 24));
    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_okBtn->setDefault(true);
    m_cancelBtn = glyphButton(this, "CancelBtn", Pictures::Glyph::Cancel);
    m_helpBtn = glyphButton(this, "HelpBtn", Pictures::Glyph::Help);

    auto* side = new QVBoxLayout;
    side->addWidget(m_passBtn);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(m_encPnl, 1);
    top->addLayout(side);
    auto* buttons = buttonRow({m_okBtn, m_cancelBtn, m_helpBtn});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);

    connect(m_okBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_passBtn, &QPushButton::clicked, this, [this] { PassBtnClick(); });
    connect(m_helpBtn, &QPushButton::clicked, this, [this] { m_help.showTopic(this, kHelpContext); });
    // Runs last because it sets texts on the finished controls and then fixes the dialog's size to
    // fit them.
    FormCreate(monitor, passwordMnu);
}

void TOptionsFrm::FormCreate(const MonitorFields& monitor, QAction* passwordMnu) {
    // Both conditions are needed: with tgdPresent false the button stays enabled whatever
    // tgdPrivileged holds. The test is made once, at construction, and nothing in this class
    // enables the button or the action again.
    if (monitor.tgdPresent && !monitor.tgdPrivileged) {
        // A monitor user without privileges cannot reach the password
        // dialog from anywhere.
        m_passBtn->setEnabled(false);
        // The action belongs to the caller and may be null. It is disabled as soon as this dialog
        // is constructed, even if the dialog is never shown.
        if (passwordMnu != nullptr) passwordMnu->setEnabled(false);
    }
    setWindowTitle(translated(m_messages, "Tools"));
    translateButtons(m_messages, m_okBtn, m_cancelBtn, m_helpBtn);
    m_passBtn->setText(translated(m_messages, "&Password..."));
    m_encPnl->setTitle(translated(m_messages, "Options"));
    m_makeDecChk->setText(translated(m_messages, "Enc Backup"));
    m_warnChk->setText(translated(m_messages, "Warning"));
    m_wipeChk->setText(translated(m_messages, "Wipe Backup"));
    fixClientSize(*this, QSize(452, 198));
}

void TOptionsFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

// The field names do not follow the box names: m_makeDecChk stands for KeepPlainBackup and
// m_warnChk for VerifyToggle. OKBtnClick must use the same pairs, or an option would come back
// under another box.
void TOptionsFrm::FormActivate() {
    m_makeDecChk->setChecked(m_options.KeepPlainBackup);
    m_warnChk->setChecked(m_options.VerifyToggle);
    m_wipeChk->setChecked(m_options.WipeBackup);
}

// The options are stored before accept(), so code that runs after exec() returns finds them in
// place.
void TOptionsFrm::OKBtnClick() {
    m_options.KeepPlainBackup = m_makeDecChk->isChecked();
    m_options.VerifyToggle = m_warnChk->isChecked();
    m_options.WipeBackup = m_wipeChk->isChecked();
    accept();
}

void TOptionsFrm::PassBtnClick() {
    // The password dialog runs on top of this one. Its result is not used here, and ticks not yet
    // confirmed with OK stay as they are. Without a password dialog the click does nothing.
    if (m_userPassFrm != nullptr) m_userPassFrm->exec();
}

}  // namespace keys::ui
