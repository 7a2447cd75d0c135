#pragma once
// The options dialog OptionsFrm: the three processing options of the per-file
// workflow, and the way to the password dialog. The options are the
// program's own values, handed in by reference; the dialog copies them into
// its check boxes at every showing and back only on OK.

#include <QDialog>

#include "platform/qt/HelpDesk.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/MonitorInterface.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QPushButton;

namespace keys::ui {

class TUserPassFrm;

struct ProcessingOptions {
    bool& KeepPlainBackup;
    bool& VerifyToggle;
    bool& WipeBackup;
};

class TOptionsFrm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHelpContext = 5;

    // `passwordMnu` is the main window's Password menu item (may be null); a
    // user of the monitor without privileges finds it disabled with PassBtn.
    TOptionsFrm(ProcessingOptions options, const MonitorFields& monitor, QAction* passwordMnu,
                KeyMessages& messages, platform::qt::HelpDesk& help, QWidget* parent = nullptr);

    // The password dialog is created after this one; it is handed in then.
    void setUserPassFrm(TUserPassFrm* userPassFrm) { m_userPassFrm = userPassFrm; }

    void OKBtnClick();
    void PassBtnClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate(const MonitorFields& monitor, QAction* passwordMnu);
    void FormActivate();

    ProcessingOptions m_options;
    KeyMessages& m_messages;
    platform::qt::HelpDesk& m_help;
    TUserPassFrm* m_userPassFrm = nullptr;
    QGroupBox* m_encPnl;
    QCheckBox* m_makeDecChk;
    QCheckBox* m_warnChk;
    QCheckBox* m_wipeChk;
    QPushButton* m_passBtn;
    QPushButton* m_okBtn;
    QPushButton* m_cancelBtn;
    QPushButton* m_helpBtn;
};

}  // namespace keys::ui
