#pragma once
// The main window MainFrm: a browser of mounted file systems, directories and
// files that marks encrypted files, the choice of key and method, the Encrypt
// and Decrypt commands, and the toolbar and menu that lead to the other
// windows. The window is thin: it copies its controls into the program-wide
// state, calls the workflow and shows what comes back.

#include <QMainWindow>
#include <QPixmap>

#include <array>
#include <string>
#include <vector>

#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramState.h"
#include "program/core/MountTable.h"
#include "program/keys/KeyFile.h"
#include "program/keys/Login.h"
#include "program/keys/MonitorInterface.h"

class QAction;
class QComboBox;
class QFileSystemModel;
class QFileSystemWatcher;
class QKeyEvent;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QListWidget;
class QPainter;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStyleOptionViewItem;
class QTimer;
class QToolButton;
class QTreeView;

namespace keys::ui {
class TKeysFrm;
class TLoginFrm;
class TOptionsFrm;
class TUserPassFrm;
class TFirstKeyFrm;
}

namespace core::ui {

class TAboutFrm;
class BatchProgress;

// What the main window works with; all of it outlives the window.
struct MainFrmParts {
    ProgramState& state;
    const MessageCatalogue& catalogue;
    MessageReporter& reporter;
    FileWorkflow& workflow;
    keys::KeyFile& keyFile;
    keys::Login& login;
    keys::MonitorInterface* monitor;  // null without a monitor link
    platform::qt::Reporter& boxes;
    platform::qt::HelpDesk& help;
    std::string factoryPassword;
};

// The windows the main window opens, created after it.
struct MainFrmDialogs {
    keys::ui::TLoginFrm* LoginFrm = nullptr;
    keys::ui::TKeysFrm* KeysFrm = nullptr;
    keys::ui::TOptionsFrm* OptionsFrm = nullptr;
    keys::ui::TUserPassFrm* UserPassFrm = nullptr;
    TAboutFrm* AboutFrm = nullptr;
    keys::ui::TFirstKeyFrm* FirstKeyFrm = nullptr;  // offered when no key file exists
};

class TMainFrm final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kExitTimerMs = 50;
    static constexpr int kToolbarHeight = 65;

    // The creation steps of the window: brand, monitor-dependent controls,
    // texts, method list. The program-wide steps (driver signal, monitor
    // query, key-file path) have run before.
    explicit TMainFrm(MainFrmParts parts, QWidget* parent = nullptr);
    ~TMainFrm() override;

    void setDialogs(const MainFrmDialogs& dialogs) { m_dialogs = dialogs; }

    // Where the browser starts; the current directory unless set before the
    // window is first shown.
    void setDirectory(const std::string& directory);
    const std::string& directory() const { return m_directory; }

    // The picture of TgdImg (the product picture, re-badged with the brand).
    QPixmap TgdImgPicture() const;
    QAction* passwordMnu() const { return m_passwordMnu; }

    // Handlers, public so that the front end and tests can reach them the
    // way the controls do.
    void CryptFiles(EncryptMode mode);
    void EncryptBtnClick();
    void DecryptBtnClick();
    void FilesLstDblClick();
    void DirLstChange();
    void FilesLstChange();
    void UpdateKeyList();
    void TgdKeyRadClick();
    void NormalKeyRadClick();
    void TgdLevelSpnChange();
    void DriveCmbChange();
    void BookBtnClick();
    void ToolsBtnClick();
    void PasswordMnuClick();
    void AboutMnuClick();
    void HelpBtnClick();
    void ExitBtnClick();
    void ExitTmrTimer();
    void AppOnActivate();
    void MethodCmbDrawItem(QPainter& painter, const QStyleOptionViewItem& option, int index) const;

    // The help topic of a control (F1): its own context number or that of
    // the nearest parent that has one; the contents otherwise.
    static int helpContextOf(const QWidget* widget);

    // The frame the exit animation shows now (0 before it starts).
    int exitStep() const { return m_exitStep; }
    // Whether the first activation (login, defaults) has run.
    bool activated() const { return m_activated; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape quits when it reaches the window itself: a list, menu or dialog
    // that Escape closes keeps it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildControls();
    void buildMenu();
    void FormCreate();
    void FormActivate();
    bool offerKeyFile();
    void readFileList();
    // The shown directory or one of its files changed on disk: the list and
    // its marks are read again, the selection and the current file kept.
    void followDisk();
    void watchListedFiles();
    void syncState();
    void placeKeyList(int row);
    void placeKeyImg(int row);
    void fillDrives();
    bool showDirectory(const std::string& directory);
    void revealDirectory();
    std::vector<std::string> selectedFiles() const;
    QString text(std::string_view key) const;

    MainFrmParts m_parts;
    MainFrmDialogs m_dialogs;
    std::vector<MountedFileSystem> m_mounts;
    std::string m_directory;
    std::string m_currentFile;
    bool m_activated = false;
    BatchProgress* m_batch = nullptr;  // while a batch runs
    bool m_quitAfterBatch = false;
    int m_exitStep = 0;
    QPixmap m_lockedBmp;
    QPixmap m_blowfishBmp;
    QPixmap m_tgdPicture;

    QFrame* m_toolbarPnl;
    QToolButton* m_bookBtn;
    QToolButton* m_toolsBtn;
    QToolButton* m_helpBtn;
    QToolButton* m_exitBtn;
    QLabel* m_tgdImg;
    QLabel* m_brandLbl;
    QPushButton* m_help2Btn;
    std::array<QToolButton*, 8> m_exitFrames{};
    QToolButton* m_lockedHolder;
    QToolButton* m_blowfishHolder;
    QLabel* m_halvorenImg;
    QPushButton* m_encryptBtn;
    QPushButton* m_decryptBtn;
    QComboBox* m_methodCmb;
    QGroupBox* m_keyGrp;
    QRadioButton* m_tgdKeyRad;
    QLabel* m_tgdKeyLbl;
    QRadioButton* m_normalKeyRad;
    QLabel* m_normalKeyLbl2;
    QSpinBox* m_tgdLevelSpn;
    QGridLayout* m_keyGrid;
    QLabel* m_keyImg;
    QLabel* m_normalKeyLbl;
    QComboBox* m_keysCmb;
    QComboBox* m_filterCmb;
    QListWidget* m_filesLst;
    QTreeView* m_dirLst;
    QFileSystemModel* m_dirModel;
    QLabel* m_fileLbl;
    QComboBox* m_driveCmb;
    QTimer* m_exitTmr;
    QFileSystemWatcher* m_watcher;
    QTimer* m_followTmr;
    QAction* m_encryptMnu;
    QAction* m_decryptMnu;
    QAction* m_exitMnu;
    QAction* m_keyBookMnu;
    QAction* m_passwordMnu;
    QAction* m_optionsMnu;
    QAction* m_contentsMnu;
    QAction* m_aboutMnu;
};

}  // namespace core::ui
