#pragma once
// The new-key dialog NewKeyFrm: the name and value of one new key of the key
// book. The value is a secret and is shown masked unless the user asks to see
// it.

#include <QDialog>

#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/keys/KeyFile.h"
#include "program/keys/KeyMessages.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keys::ui {

class TNewKeyFrm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHelpContext = 3;
    // Shown as it stands: this text never passes the catalogue.
    static constexpr const char* kDuplicateText = "Key already exist !";
    // Shown when the key file could not be written; nothing was added.
    static constexpr const char* kNotAddedText = "Key Not Added !";

    TNewKeyFrm(KeyFile& keyFile, KeyMessages& messages, platform::qt::Reporter& boxes,
               platform::qt::HelpDesk& help, QWidget* parent = nullptr);

    void OKBtnClick();
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormActivate();
    void FormClose();
    void KeyNameEdtChange();

    KeyFile& m_keyFile;
    KeyMessages& m_messages;
    platform::qt::Reporter& m_boxes;
    platform::qt::HelpDesk& m_help;
    QLabel* m_keyNameLbl;
    QLabel* m_keyValueLbl;
    QLineEdit* m_keyNameEdt;
    QLineEdit* m_keyPassEdt;
    QCheckBox* m_showValueChk;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
    QPushButton* m_helpBtn;
};

}  // namespace keys::ui
