/*
 * Collects the name and value of a key and adds them to the key file. Every edit runs
 * KeyNameEdtChange, which enables OK when newKeyAcceptable takes the pair. OKBtnClick then calls
 * appendKey, and its result decides whether the dialog stays open, is rejected or is accepted.
 * FormActivate sets the focus at each showing, and done() calls FormClose to empty the form, so
 * the same dialog object can be shown again.
 */
#include "program/keys/ui/TNewKeyFrm.h"

#include <QCheckBox>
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
#include "program/keys/KeyBookRules.h"
#include "program/keys/ui/DialogControls.h"
#include "program/keys/ui/DialogTexts.h"

namespace keys::ui {

using platform::qt::named;
using platform::qt::Pictures;

TNewKeyFrm::TNewKeyFrm(KeyFile& keyFile, KeyMessages& messages, platform::qt::Reporter& boxes,
                       platform::qt::HelpDesk& help, QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithoutButtons),
      m_keyFile(keyFile),
      m_messages(messages),
      m_boxes(boxes),
      m_help(help) {
    setObjectName(QStringLiteral("NewKeyFrm"));
    m_keyNameLbl = named(new QLabel(this), "KeyNameLbl");
    m_keyValueLbl = named(new QLabel(this), "KeyValueLbl");
    // The limits are the record's field sizes in bytes, not characters: a letter that takes two
    // bytes in UTF-8 uses up two of them.
    m_keyNameEdt = upperBytesEdit(this, "KeyNameEdt", kNameSize);
    m_keyPassEdt = upperBytesEdit(this, "KeyPassEdt", kValueSize);
    m_keyPassEdt->setEchoMode(QLineEdit::Password);
    m_keyNameLbl->setBuddy(m_keyNameEdt);
    m_keyValueLbl->setBuddy(m_keyPassEdt);
    m_showValueChk = named(new QCheckBox(this), "ShowValueChk");

    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_okBtn->setDefault(true);
    m_okBtn->setEnabled(false);
    m_cancelBtn = glyphButton(this, "CancelBtn", Pictures::Glyph::Cancel);
    m_helpBtn = glyphButton(this, "HelpBtn", Pictures::Glyph::Help);

    auto* fields = new QGridLayout;
    fields->addWidget(m_keyNameLbl, 0, 0);
    fields->addWidget(m_keyNameEdt, 0, 1);
    fields->addWidget(m_keyValueLbl, 1, 0);
    fields->addWidget(m_keyPassEdt, 1, 1);
    fields->addWidget(m_showValueChk, 2, 1);
    auto* buttons = buttonRow({m_okBtn, m_cancelBtn, m_helpBtn});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addLayout(buttons);

    // Both fields share one handler because the name and the value are judged together.
    onEdited(this, {m_keyNameEdt, m_keyPassEdt}, [this] { KeyNameEdtChange(); });
    // Changes only how the value is drawn; the text that OKBtnClick reads is the same in either
    // mode.
    connect(m_showValueChk, &QCheckBox::toggled, this, [this](bool shown) {
        m_keyPassEdt->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    connect(m_okBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_helpBtn, &QPushButton::clicked, this, [this] { m_help.showTopic(this, kHelpContext); });
    FormCreate();
}

void TNewKeyFrm::FormCreate() {
    setWindowTitle(translated(m_messages, "New Key"));
    m_keyNameLbl->setText(translated(m_messages, "Key Name"));
    m_keyValueLbl->setText(translated(m_messages, "Key Value") + QLatin1Char(' '));
    m_showValueChk->setText(translated(m_messages, "Show Value"));
    translateButtons(m_messages, m_okBtn, m_cancelBtn, m_helpBtn);
    fixClientSize(*this, QSize(354, 134));
}

void TNewKeyFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

// Without this a reused dialog would open with the focus where the last showing left it.
void TNewKeyFrm::FormActivate() { m_keyNameEdt->setFocus(); }

void TNewKeyFrm::KeyNameEdtChange() {
    // Held as a Secret, like the value in OKBtnClick, because this copy is made anew at each
    // change of either field.
    const platform::Secret value(platform::qt::toBytes(m_keyPassEdt->text()));
    m_okBtn->setEnabled(newKeyAcceptable(platform::qt::toBytes(m_keyNameEdt->text()), value.view()));
}

// Adds the key and closes the dialog according to the result. A duplicate name is the one failure
// that leaves it open, since another name can cure it. The name and value are read before accept()
// or reject(), because both lead to done(), which empties the fields.
void TNewKeyFrm::OKBtnClick() {
    const std::string name = platform::qt::toBytes(m_keyNameEdt->text());
    const platform::Secret value(platform::qt::toBytes(m_keyPassEdt->text()));
    const AppendResult result = m_keyFile.appendKey(name, value.view());
    if (result == AppendResult::AlreadyThere) {
        m_boxes.plain(this, QString::fromLatin1(kDuplicateText));
        // Only the name is cleared; the value stays, so the user need not type it again. The
        // clearing also runs KeyNameEdtChange, which works out OK anew.
        m_keyNameEdt->clear();
        m_keyNameEdt->setFocus();
        return;
    }
    if (result == AppendResult::WrongPassword) {
        // The login's password is the check record's twin: the book reads as
        // garbage under it, and a record added now would be lost.
        m_boxes.error(this, translated(m_messages, "Wrong Password !"));
        reject();
        return;
    }
    if (result == AppendResult::NotWritten) {
        // The key file could not be written: closing as if the key were
        // there would let the user encrypt with a key the book does not hold.
        m_boxes.error(this, translated(m_messages, kNotAddedText));
        reject();
        return;
    }
    // Reached when none of the failures above applied, so a caller of exec() can take Accepted to
    // mean that the key was added.
    accept();
}

// OK, Cancel, Escape and the window's close all pass through here, so the value does not outlive
// the showing in its field.
void TNewKeyFrm::done(int result) {
    FormClose();
    QDialog::done(result);
}

void TNewKeyFrm::FormClose() {
    m_keyNameEdt->clear();
    m_keyPassEdt->clear();
    // Unticking fires the toggled handler, which puts the field back to Password mode, so the next
    // value typed starts out masked.
    m_showValueChk->setChecked(false);
}

}  // namespace keys::ui
