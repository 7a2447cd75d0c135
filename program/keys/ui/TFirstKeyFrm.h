#pragma once
// Offered at the first start when there is no key file yet: makes a first
// key file, either under a password of the user's choice or under the factory
// password, so that the silent login of the window start-up opens it until
// the user changes the password.

#include <QDialog>

#include <string>

#include "platform/qt/Reporter.h"
#include "program/keys/KeyMessages.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace keys::ui {

class TFirstKeyFrm final : public QDialog {
    Q_OBJECT
public:
    TFirstKeyFrm(KeyMessages& messages, platform::qt::Reporter& boxes, std::string factoryPassword,
                 QWidget* parent = nullptr);

    // Shows the dialog for a key file at `path`; true when a key file was
    // made there. The directory is made first when it is missing (mode 0700:
    // it holds the key book).
    bool offer(const std::string& path);

    void OKBtnClick();
    void done(int result) override;

private:
    void FieldsChange();

    KeyMessages& m_messages;
    platform::qt::Reporter& m_boxes;
    std::string m_factoryPassword;
    std::string m_path;
    bool m_created = false;
    QLabel* m_infoLbl;
    QRadioButton* m_factoryRad;
    QRadioButton* m_ownRad;
    QLineEdit* m_newPassEdt;
    QLineEdit* m_confirmEdt;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
};

}  // namespace keys::ui
