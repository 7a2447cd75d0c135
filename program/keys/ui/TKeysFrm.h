#pragma once
// The key book dialog KeysFrm: every key of the key book with its name and
// value, and the commands to add and delete keys. It keeps no keys of its
// own: the grid is rebuilt from the key file at every showing and after every
// change. Values are secrets: the grid shows them masked unless the user
// ticks ShowValuesChk, and forgets them when the dialog closes.

#include <QDialog>

#include <vector>

#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/keys/KeyFile.h"
#include "program/keys/KeyMessages.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace keys::ui {

class TNewKeyFrm;

class TKeysFrm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHelpContext = 3;
    // What a masked value shows: as wide as a stored value, whatever it holds.
    static constexpr const char* kMaskedValue = "****************";

    TKeysFrm(KeyFile& keyFile, KeyMessages& messages, platform::qt::Reporter& boxes,
             platform::qt::HelpDesk& help, QWidget* parent = nullptr);

    // The new-key dialog is created after this one; it is handed in then.
    void setNewKeyFrm(TNewKeyFrm* newKeyFrm) { m_newKeyFrm = newKeyFrm; }

    void UpdateKeysGrid();
    void AddBtnClick();
    void DelBtnClick();
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void FormActivate();
    void fillValues();
    void alignColumns();

    KeyFile& m_keyFile;
    KeyMessages& m_messages;
    platform::qt::Reporter& m_boxes;
    platform::qt::HelpDesk& m_help;
    TNewKeyFrm* m_newKeyFrm = nullptr;
    std::vector<KeyRecord> m_records;  // what the grid shows, while it is shown

    QLabel* m_nameLbl;
    QLabel* m_valueLbl;
    QTableWidget* m_keysGrd;
    QCheckBox* m_showValuesChk;
    QPushButton* m_okBtn;
    QPushButton* m_addBtn;
    QPushButton* m_delBtn;
    QPushButton* m_helpBtn;
};

}  // namespace keys::ui
