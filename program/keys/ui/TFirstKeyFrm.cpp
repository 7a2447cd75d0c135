/*
 * Builds and runs the modal dialog that creates a first key file. offer() stores the target path,
 * shows the dialog and reports through m_created whether a file was made. FieldsChange keeps the
 * two password fields and OK in step with the chosen radio button. OKBtnClick makes the
 * directories and the file, and closes the dialog only on success. done() empties the password
 * fields on the way out.
 */
#include "program/keys/ui/TFirstKeyFrm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cerrno>
#include <sys/stat.h>

#include "platform/Secret.h"
#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"
#include "program/keys/KeyFile.h"
#include "program/keys/ui/DialogControls.h"
#include "program/keys/ui/DialogTexts.h"

namespace keys::ui {

using platform::qt::named;
using platform::qt::Pictures;

namespace {

// Makes every missing directory of `path`'s parent, private to the user.
bool makeParentDirectories(const std::string& path) {
    // The search starts at index 1 to skip the root slash. For "/home/ann/keys/book" it makes
    // "/home", "/home/ann" and "/home/ann/keys"; the last component has no slash after it, so it
    // is left for createKeyFile.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        // A directory that already exists is the normal case and keeps its own mode; any other
        // failure stops the walk.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

TFirstKeyFrm::TFirstKeyFrm(KeyMessages& messages, platform::qt::Reporter& boxes, std::string factoryPassword,
                           QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithSystemMenu),
      m_messages(messages),
      m_boxes(boxes),
      m_factoryPassword(std::move(factoryPassword)) {
    setObjectName(QStringLiteral("FirstKeyFrm"));
    m_infoLbl = named(new QLabel(this), "InfoLbl");
    m_infoLbl->setWordWrap(true);
    m_factoryRad = named(new QRadioButton(this), "FactoryRad");
    m_ownRad = named(new QRadioButton(this), "OwnRad");
    m_newPassEdt = passwordEdit(this, "NewPassEdt");
    m_confirmEdt = passwordEdit(this, "ConfirmEdt");
    m_okBtn = glyphButton(this, "OKBtn", Pictures::Glyph::Ok);
    m_okBtn->setDefault(true);
    m_cancelBtn = glyphButton(this, "CancelBtn", Pictures::Glyph::Cancel);

    auto* picture = new QLabel(this);
    picture->setPixmap(Pictures::glyph(Pictures::Glyph::KeyBook, 48));
    auto* top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addWidget(m_infoLbl, 1);
    auto* fields = new QFormLayout;
    fields->addRow(translated(m_messages, "New Password"), withPasswordRule(m_newPassEdt, m_messages));
    fields->addRow(translated(m_messages, "Confirm"), withPasswordRule(m_confirmEdt, m_messages));
    auto* buttons = buttonRow({m_okBtn, m_cancelBtn});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_ownRad);
    layout->addLayout(fields);
    layout->addWidget(m_factoryRad);
    layout->addLayout(buttons);

    setWindowTitle(translated(m_messages, "New Key File"));
    m_ownRad->setText(translated(m_messages, "Protect it with a new password"));
    m_factoryRad->setText(translated(m_messages, "Use the factory password for now"));
    translateButtons(m_messages, m_okBtn, m_cancelBtn);
    m_ownRad->setChecked(true);

    // One connection serves both radio buttons: they share a parent and exclude each other, so
    // choosing either one toggles m_ownRad.
    connect(m_ownRad, &QRadioButton::toggled, this, [this] { FieldsChange(); });
    onEdited(this, {m_newPassEdt, m_confirmEdt}, [this] { FieldsChange(); });
    connect(m_okBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    connect(m_cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // The check mark was set before the signals were connected, so the first state of the fields
    // and of OK has to be worked out here.
    FieldsChange();
    fixClientSize(*this, QSize(420, 240));
}

bool TFirstKeyFrm::offer(const std::string& path) {
    m_path = path;
    // Reset for each offer, so that a success from an earlier showing is not reported again after
    // a cancel.
    m_created = false;
    m_infoLbl->setText(translated(m_messages, "There is no key file yet. Tessaro keeps your keys in:") +
                       QStringLiteral("\n") + platform::qt::fromPath(path) + QStringLiteral("\n") +
                       translated(m_messages, "Create it now?"));
    exec();
    return m_created;
}

void TFirstKeyFrm::FieldsChange() {
    const bool own = m_ownRad->isChecked();
    m_newPassEdt->setEnabled(own);
    m_confirmEdt->setEnabled(own);
    const std::string password = platform::qt::toBytes(m_newPassEdt->text());
    // The factory choice needs no typing. An own password must be non-empty and equal in both
    // fields: "ABC" with "AB" keeps OK disabled.
    m_okBtn->setEnabled(!own || (!password.empty() && m_newPassEdt->text() == m_confirmEdt->text()));
}

void TFirstKeyFrm::OKBtnClick() {
    const platform::Secret password(m_ownRad->isChecked() ? platform::qt::toBytes(m_newPassEdt->text())
                                                          : m_factoryPassword);
    // The && keeps createKeyFile from running when a directory could not be made; both failures
    // end in the same box.
    const bool made = makeParentDirectories(m_path) && createKeyFile(m_path, password.view()) == CreateResult::Created;
    if (!made) {
        m_boxes.error(this, translated(m_messages, "File Create Error !") + QStringLiteral("\n") +
                                platform::qt::fromPath(m_path));
        // The dialog stays open with its fields filled, so the user can try again or cancel.
        return;
    }
    m_created = true;
    accept();
}

// accept() and reject() both end here, so the typed passwords leave the fields whichever way the
// dialog closes.
void TFirstKeyFrm::done(int result) {
    m_newPassEdt->clear();
    m_confirmEdt->clear();
    QDialog::done(result);
}

}  // namespace keys::ui
