/*
 * Builds the main window and carries its work from login to batch. The constructor creates
 * controls and menu and fills them from the shared state; the first show then queues FormActivate,
 * which logs in and opens the start directory. A listing takes two steps: readFileList enters the
 * names matching the filter, then DirLstChange drops programs and sets the marks. Commands end in
 * CryptFiles, which copies the controls into the state, runs the selected files as a batch and
 * lists the directory again. While m_batch is set, closing is put off and disk changes are not
 * followed.
 */
#include "program/core/ui/TMainFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileSystemModel>
#include <QFileSystemWatcher>
#include <QKeyEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "library/include/korveld.h"
#include "platform/qt/BusyCursor.h"
#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "platform/qt/Pictures.h"
#include "program/core/FileBrowsing.h"
#include "program/core/ui/BatchProgress.h"
#include "program/core/ui/TAboutFrm.h"
#include "program/keys/ui/TFirstKeyFrm.h"
#include "program/keys/ui/TKeysFrm.h"
#include "program/keys/ui/TLoginFrm.h"
#include "program/keys/ui/TOptionsFrm.h"
#include "program/keys/ui/TUserPassFrm.h"

namespace core::ui {

using platform::qt::fromBytes;
using platform::qt::fromPath;
using platform::qt::named;
using platform::qt::Pictures;
using platform::qt::toBytes;
using platform::qt::toPath;

namespace {

constexpr int kHelpContents = 15;
// Results of CHECKMARK that DirLstChange turns into a file's icon; a file with another result
// keeps the plain one.
constexpr int kMarkWordCipher = 20;
constexpr int kMarkBlowfish = 40;
constexpr int kToolSlotWidth = 64;
constexpr int kToolButtonSize = 56;
constexpr int kPathRole = Qt::UserRole;
constexpr std::string_view kBrandKey = "Halvoren";
// The help topic of a control, as its context number; F1 opens the topic of
// the focused control or of the nearest of its parents that has one.
constexpr const char* kHelpContextProperty = "helpContext";

// The directory tree's model, with each folder's whole name as its tooltip:
// the tree cuts long names.
class DirectoryModel final : public QFileSystemModel {
public:
    using QFileSystemModel::QFileSystemModel;
    // Only the tooltip of the name column is answered here; other columns and roles, the icon
    // among them, come from the base model.
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::ToolTipRole && index.column() == 0) return fileName(index);
        return QFileSystemModel::data(index, role);
    }
};

// How long the list waits after a change on disk before it is read again:
// one re-read for a burst of changes (a copy, an unpacked archive).
constexpr int kFollowDelayMs = 150;
// Files watched for changes of their contents at most (inotify watches are a
// per-user resource); the directory itself is always watched.
constexpr int kWatchedFilesMax = 2000;

// Draws the method list's entries through the window's MethodCmbDrawItem.
class MethodItemDelegate final : public QStyledItemDelegate {
public:
    MethodItemDelegate(const TMainFrm& frm, QObject* parent) : QStyledItemDelegate(parent), m_frm(frm) {}
    // The row number is all that the window needs, as it reads the text from the method list
    // itself and picks the mark by position.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        m_frm.MethodCmbDrawItem(*painter, option, index.row());
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Rows are at least 20 pixels high to give the mark room: a style asking for 17 gets 20,
        // one asking for 24 keeps 24.
        size.setHeight(std::max(size.height(), 16 + 4));
        return size;
    }

private:
    const TMainFrm& m_frm;
};

QToolButton* toolButton(QWidget* parent, const char* name, Pictures::Glyph glyph) {
    auto* button = named(new QToolButton(parent), name);
    button->setIcon(Pictures::glyph(glyph));
    button->setIconSize(QSize(Pictures::kGlyphSize, Pictures::kGlyphSize));
    button->setAutoRaise(true);
    button->resize(kToolButtonSize, kToolButtonSize);
    return button;
}

void placeInSlot(QWidget* button, int slot) {
    // Slots are 64 pixels apart and buttons 56 wide, which leaves 8 between neighbours: slot 2
    // starts at 8 + 2 * 64 = 136 and ends at 192, and slot 3 starts at 200.
    button->move(8 + slot * kToolSlotWidth, (TMainFrm::kToolbarHeight - kToolButtonSize) / 2);
}

// A file list entry keeps its file's path as the bytes the file system
// knows, whatever they look like as text.
void setPathOf(QListWidgetItem& item, const std::string& path) {
    // This QByteArray constructor copies the bytes, so the item does not depend on the caller's
    // string. Going through QString instead could change a name that is not valid text, and the
    // file would no longer be found.
    item.setData(kPathRole, QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

std::string pathOf(const QListWidgetItem& item) {
    const QByteArray path = item.data(kPathRole).toByteArray();
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

}  // namespace

// The order matters. buildControls puts the marks into holder buttons, so the pictures come first.
// FormCreate disables menu entries and measures the menu bar, so the menu must exist. It also adds
// the first filter, which makes the filter list report a change and reads m_directory, so the
// directory has to be set before it.
TMainFrm::TMainFrm(MainFrmParts parts, QWidget* parent)
    : QMainWindow(parent), m_parts(std::move(parts)) {
    setObjectName(QStringLiteral("MainFrm"));
    m_lockedBmp = Pictures::lockMark();
    m_blowfishBmp = Pictures::blowfishMark();
    m_tgdPicture = Pictures::monitor();
    buildControls();
    buildMenu();
    m_directory = currentWorkingDirectory();
    FormCreate();
}

// Together with showEvent, hideEvent and closeEvent this keeps the reporter's idea of a visible
// window up to date, also when the window is destroyed without a close.
TMainFrm::~TMainFrm() { m_parts.reporter.setWindowVisible(false); }

QString TMainFrm::text(std::string_view key) const { return fromBytes(m_parts.catalogue.TranslateText(key)); }

// Creates the controls without their texts, which FormCreate adds, then lays them out and connects
// them. The connections come last, so that the start values set on the way call no handler.
void TMainFrm::buildControls() {
    auto* central = new QWidget(this);
    setCentralWidget(central);

    m_toolbarPnl = named(new QFrame(central), "ToolbarPnl");
    m_toolbarPnl->setFrameShape(QFrame::StyledPanel);
    m_toolbarPnl->setFixedHeight(kToolbarHeight);
    m_toolbarPnl->setAutoFillBackground(true);
    m_bookBtn = toolButton(m_toolbarPnl, "BookBtn", Pictures::Glyph::KeyBook);
    m_toolsBtn = toolButton(m_toolbarPnl, "ToolsBtn", Pictures::Glyph::Tools);
    m_helpBtn = toolButton(m_toolbarPnl, "HelpBtn", Pictures::Glyph::Help);
    m_exitBtn = toolButton(m_toolbarPnl, "ExitBtn", Pictures::Glyph::Exit);
    placeInSlot(m_bookBtn, 0);
    placeInSlot(m_toolsBtn, 1);
    placeInSlot(m_helpBtn, 2);
    placeInSlot(m_exitBtn, 3);
    m_tgdImg = named(new QLabel(m_toolbarPnl), "TgdImg");
    m_tgdImg->setFixedSize(48, 48);
    m_tgdImg->setScaledContents(true);
    m_tgdImg->hide();
    m_brandLbl = named(new QLabel(m_toolbarPnl), "BrandLbl");
    QFont brandFont = font();
    brandFont.setPointSize(brandFont.pointSize() + 6);
    brandFont.setBold(true);
    brandFont.setItalic(true);
    m_brandLbl->setFont(brandFont);
    m_brandLbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The tool buttons stand in fixed slots (a hidden one leaves its slot to
    // its right-hand neighbour); the brand and the monitor picture fill the
    // rest of the panel.
    auto* toolbarLayout = new QHBoxLayout(m_toolbarPnl);
    toolbarLayout->setContentsMargins(8, 4, 12, 4);
    // Reserves 4 * 64 = 256 pixels for the tool buttons, which are positioned by hand and unknown
    // to this layout; without it the brand could be laid over them.
    toolbarLayout->addSpacing(4 * kToolSlotWidth);
    toolbarLayout->addStretch();
    toolbarLayout->addWidget(m_brandLbl);
    toolbarLayout->addSpacing(8);
    toolbarLayout->addWidget(m_tgdImg);
    m_help2Btn = named(new QPushButton(central), "Help2Btn");
    m_help2Btn->setProperty(kHelpContextProperty, kHelpContents);
    m_help2Btn->hide();
    // Hidden controls that hold the window's pictures: the frames of the exit
    // animation, the two file marks and the other brand's picture.
    for (int frame = 0; frame < Pictures::kExitFrames; ++frame) {
        auto* holder = new QToolButton(central);
        // Object names count from 2 while the array counts from 0: frame 0 is Exit2Btn and sits in
        // m_exitFrames[0].
        holder->setObjectName(QStringLiteral("Exit%1Btn").arg(frame + 2));
        holder->setIcon(Pictures::exitFrame(frame));
        holder->hide();
        m_exitFrames[static_cast<std::size_t>(frame)] = holder;
    }
    m_lockedHolder = named(new QToolButton(central), "LockedBmp");
    m_lockedHolder->setIcon(m_lockedBmp);
    m_lockedHolder->hide();
    m_blowfishHolder = named(new QToolButton(central), "BlowfishBmp");
    m_blowfishHolder->setIcon(m_blowfishBmp);
    m_blowfishHolder->hide();
    m_halvorenImg = named(new QLabel(central), "HalvorenImg");
    m_halvorenImg->setPixmap(Pictures::halvoren());
    m_halvorenImg->hide();

    m_encryptBtn = named(new QPushButton(central), "EncryptBtn");
    m_encryptBtn->setIcon(Pictures::glyph(Pictures::Glyph::Encrypt, 24));
    m_encryptBtn->setIconSize(QSize(24, 24));
    // The commands stay disabled until FilesLstChange finds a current file that is selected.
    m_encryptBtn->setEnabled(false);
    m_decryptBtn = named(new QPushButton(central), "DecryptBtn");
    m_decryptBtn->setIcon(Pictures::glyph(Pictures::Glyph::Decrypt, 24));
    m_decryptBtn->setIconSize(QSize(24, 24));
    m_decryptBtn->setEnabled(false);
    m_methodCmb = named(new QComboBox(central), "MethodCmb");
    m_methodCmb->setItemDelegate(new MethodItemDelegate(*this, m_methodCmb));
    m_methodCmb->setMaxVisibleItems(2);
    m_methodCmb->setMinimumWidth(130);

    m_keyGrp = named(new QGroupBox(central), "KeyGrp");
    m_tgdKeyRad = named(new QRadioButton(m_keyGrp), "TgdKeyRad");
    m_tgdKeyLbl = named(new QLabel(m_keyGrp), "TgdKeyLbl");
    m_normalKeyRad = named(new QRadioButton(m_keyGrp), "NormalKeyRad");
    m_normalKeyLbl2 = named(new QLabel(m_keyGrp), "NormalKeyLbl2");
    m_tgdLevelSpn = named(new QSpinBox(m_keyGrp), "TgdLevelSpn");
    // Three digits can be typed; the change handler keeps the value at 15 at
    // most, so typing 99 leaves 15 rather than being refused half-way.
    m_tgdLevelSpn->setRange(0, 999);
    m_tgdLevelSpn->setValue(0);
    m_tgdKeyRad->setChecked(true);
    m_tgdKeyRad->hide();
    auto* groupGrid = new QGridLayout(m_keyGrp);
    groupGrid->addWidget(m_tgdKeyRad, 0, 0);
    groupGrid->addWidget(m_tgdKeyLbl, 0, 1);
    groupGrid->addWidget(m_tgdLevelSpn, 0, 2);
    groupGrid->addWidget(m_normalKeyRad, 1, 0);
    groupGrid->addWidget(m_normalKeyLbl2, 1, 1);
    groupGrid->setColumnStretch(1, 1);

    m_keyImg = named(new QLabel(central), "KeyImg");
    m_keyImg->setPixmap(Pictures::key(24));
    m_normalKeyLbl = named(new QLabel(central), "NormalKeyLbl");
    m_keysCmb = named(new QComboBox(central), "KeysCmb");
    m_keysCmb->setEditable(true);
    // Enter in the edit field adds the typed name to this list alone. The key file is not changed,
    // and the next UpdateKeyList clears the entry again.
    m_keysCmb->setInsertPolicy(QComboBox::InsertAlphabetically);
    m_keysCmb->setMinimumWidth(140);
    // A typed name is taken as the key dialogs and the command line take it:
    // upper-cased, at most 8 bytes.
    m_keysCmb->lineEdit()->setValidator(new platform::qt::UpperBytesValidator(keys::kNameSize, m_keysCmb));
    m_keyGrid = new QGridLayout;
    m_keyGrid->setColumnStretch(2, 1);

    m_filterCmb = named(new QComboBox(central), "FilterCmb");
    m_filesLst = named(new QListWidget(central), "FilesLst");
    m_filesLst->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_filesLst->setMinimumSize(220, 200);
    m_filesLst->setIconSize(QSize(Pictures::kMarkSize, Pictures::kMarkSize));
    m_dirLst = named(new QTreeView(central), "DirLst");
    m_dirModel = new DirectoryModel(this);
    // Folders only, as files have their own list beside the tree; the columns after the name are
    // hidden below.
    m_dirModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    m_dirModel->setReadOnly(true);
    m_dirLst->setModel(m_dirModel);
    for (int column = 1; column < m_dirModel->columnCount(); ++column) m_dirLst->hideColumn(column);
    m_dirLst->header()->hide();
    m_dirLst->setMinimumSize(200, 200);
    m_fileLbl = named(new QLabel(central), "FileLbl");
    m_fileLbl->setFrameShape(QFrame::Panel);
    m_fileLbl->setFrameShadow(QFrame::Sunken);
    m_fileLbl->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), font().pointSize()));
    m_driveCmb = named(new QComboBox(central), "DriveCmb");

    for (auto [control, context] : {std::pair<QWidget*, int>{m_bookBtn, 3}, {m_toolsBtn, 5}, {m_helpBtn, 2},
                                    {m_exitBtn, 9}, {m_keysCmb, 8}, {m_filterCmb, 11}, {m_filesLst, 11},
                                    {m_dirLst, 11}, {m_driveCmb, 11}})
        control->setProperty(kHelpContextProperty, context);

    m_exitTmr = new QTimer(this);
    m_exitTmr->setObjectName(QStringLiteral("ExitTmr"));
    m_exitTmr->setInterval(kExitTimerMs);

    // Layout: toolbar; commands and method; key choice; files and folders.
    auto* commands = new QHBoxLayout;
    commands->addWidget(m_encryptBtn);
    commands->addWidget(m_decryptBtn);
    commands->addStretch();
    commands->addWidget(m_methodCmb);
    auto* keys = new QHBoxLayout;
    keys->addWidget(m_keyGrp);
    keys->addLayout(m_keyGrid, 1);
    auto* filesColumn = new QVBoxLayout;
    filesColumn->addWidget(m_filesLst, 1);
    filesColumn->addWidget(m_fileLbl);
    filesColumn->addWidget(m_filterCmb);
    auto* dirsColumn = new QVBoxLayout;
    dirsColumn->addWidget(m_dirLst, 1);
    dirsColumn->addWidget(m_driveCmb);
    auto* browser = new QHBoxLayout;
    browser->addLayout(filesColumn, 1);
    browser->addLayout(dirsColumn, 1);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(m_toolbarPnl);
    layout->addLayout(commands);
    layout->addLayout(keys);
    layout->addLayout(browser, 1);

    connect(m_bookBtn, &QToolButton::clicked, this, [this] { BookBtnClick(); });
    connect(m_toolsBtn, &QToolButton::clicked, this, [this] { ToolsBtnClick(); });
    connect(m_helpBtn, &QToolButton::clicked, this, [this] { HelpBtnClick(); });
    connect(m_exitBtn, &QToolButton::clicked, this, [this] { ExitBtnClick(); });
    connect(m_help2Btn, &QPushButton::clicked, this, [this] { m_parts.help.showTopic(this, kHelpContents); });
    connect(m_encryptBtn, &QPushButton::clicked, this, [this] { EncryptBtnClick(); });
    connect(m_decryptBtn, &QPushButton::clicked, this, [this] { DecryptBtnClick(); });
    connect(m_methodCmb, &QComboBox::currentIndexChanged, this, [this] { syncState(); });
    connect(m_tgdKeyRad, &QRadioButton::clicked, this, [this] { TgdKeyRadClick(); });
    connect(m_normalKeyRad, &QRadioButton::clicked, this, [this] { NormalKeyRadClick(); });
    connect(m_tgdLevelSpn, &QSpinBox::valueChanged, this, [this] { TgdLevelSpnChange(); });
    // A new filter needs both steps: the mask decides which names are read, while hiding programs
    // and setting marks happen in DirLstChange.
    connect(m_filterCmb, &QComboBox::currentIndexChanged, this, [this] {
        readFileList();
        DirLstChange();
    });
    // Both signals are needed because the commands depend on the current item being selected, and
    // either can change alone: Ctrl with an arrow key moves the current item and leaves the
    // selection as it was.
    connect(m_filesLst, &QListWidget::itemSelectionChanged, this, [this] { FilesLstChange(); });
    connect(m_filesLst, &QListWidget::currentItemChanged, this, [this] { FilesLstChange(); });
    connect(m_filesLst, &QListWidget::itemDoubleClicked, this, [this] { FilesLstDblClick(); });
    const auto showChosenDirectory = [this](const QModelIndex& index) {
        showDirectory(toPath(m_dirModel->filePath(index)));
    };
    connect(m_dirLst, &QTreeView::activated, this, showChosenDirectory);
    connect(m_dirLst, &QTreeView::clicked, this, showChosenDirectory);
    // The activated signal comes from a user's choice only. With currentIndexChanged, the
    // setCurrentIndex in showDirectory would come back here and move the browser to the top of the
    // file system.
    connect(m_driveCmb, &QComboBox::activated, this, [this] { DriveCmbChange(); });
    connect(m_dirModel, &QFileSystemModel::directoryLoaded, this, [this](const QString& loaded) {
        // Reacts when the loaded folder is the current one or lies above it. With /home/work/docs
        // current, a loaded /home matches through "/home/"; the added slash keeps /home from
        // matching /homework. The root already ends in a slash and gets no second one.
        const QString target = fromPath(m_directory);
        // The model sorts a folder's entries shortly after loading them, which
        // moves the rows: show the current folder once that is done.
        if (target == loaded || target.startsWith(loaded.endsWith(QLatin1Char('/')) ? loaded : loaded + QLatin1Char('/')))
            QTimer::singleShot(50, this, [this] { revealDirectory(); });
    });
    connect(m_exitTmr, &QTimer::timeout, this, [this] { ExitTmrTimer(); });
    m_watcher = new QFileSystemWatcher(this);
    m_followTmr = new QTimer(this);
    m_followTmr->setSingleShot(true);
    m_followTmr->setInterval(kFollowDelayMs);
    connect(m_followTmr, &QTimer::timeout, this, [this] { followDisk(); });
    // Starting a running timer restarts it, so the 150 ms count from the latest change: changes at
    // 0, 100 and 200 ms give one re-read at about 350. The empty qOverload picks the start() that
    // keeps the interval, as the signal's path is of no use to it.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_followTmr, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_followTmr, qOverload<>(&QTimer::start));
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this,
            [this] { m_parts.help.showTopic(this, helpContextOf(focusWidget())); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Not during a batch: its worker reads the key file, which raises
        // the monitor's privilege around each read.
        if (state == Qt::ApplicationActive && m_activated && m_batch == nullptr) AppOnActivate();
    });
}

// The entries call the same handlers as the buttons. FilesLstChange switches the Encryption and
// Decryption entries together with their buttons, so a new way to start a batch has to be added
// there too.
void TMainFrm::buildMenu() {
    QMenu* file = menuBar()->addMenu(text("&File"));
    m_encryptMnu = named(file->addAction(text("Encryption")), "EncryptMnu");
    m_decryptMnu = named(file->addAction(text("Decryption")), "DecryptMnu");
    file->addSeparator();
    m_exitMnu = named(file->addAction(text("E&xit")), "ExitMnu");
    QMenu* tools = menuBar()->addMenu(text("&Tools"));
    m_keyBookMnu = named(tools->addAction(text("&Key Book...")), "KeyBookMnu");
    m_passwordMnu = named(tools->addAction(text("&Password...")), "PasswordMnu");
    m_optionsMnu = named(tools->addAction(text("&Options...")), "OptionsMnu");
    QMenu* help = menuBar()->addMenu(text("&Help"));
    m_contentsMnu = named(help->addAction(text("Contents")), "ContentsMnu");
    m_aboutMnu = named(help->addAction(text("About...")), "AboutMnu");
    m_encryptMnu->setEnabled(false);
    m_decryptMnu->setEnabled(false);

    connect(m_encryptMnu, &QAction::triggered, this, [this] { EncryptBtnClick(); });
    connect(m_decryptMnu, &QAction::triggered, this, [this] { DecryptBtnClick(); });
    connect(m_exitMnu, &QAction::triggered, this, [this] { ExitBtnClick(); });
    connect(m_keyBookMnu, &QAction::triggered, this, [this] { BookBtnClick(); });
    connect(m_passwordMnu, &QAction::triggered, this, [this] { PasswordMnuClick(); });
    connect(m_optionsMnu, &QAction::triggered, this, [this] { ToolsBtnClick(); });
    connect(m_contentsMnu, &QAction::triggered, this, [this] { HelpBtnClick(); });
    connect(m_aboutMnu, &QAction::triggered, this, [this] { AboutMnuClick(); });
}

// Brings the controls in line with the shared state: brand, key choice, texts, filters, methods
// and drives. The size is fixed at the end, when the texts that decide it are in place.
void TMainFrm::FormCreate() {
    const keys::MonitorFields& monitor = m_parts.state.monitor;
    // The key-choice handlers below copy the controls into the state; the
    // method list is filled last, so its start-up entry is taken first.
    const int method = m_parts.state.MethodCmb;
    setWindowTitle(text("Vantor Tessaro"));
    m_brandLbl->setText(text("Vantor Tessaro"));

    // Brand: a catalogue that replaces the brand key re-badges the window.
    if (m_parts.catalogue.TranslateText(kBrandKey) != kBrandKey) {
        // Replaced before the toolbar label takes it, and also what TgdImgPicture returns from
        // then on.
        m_tgdPicture = m_halvorenImg->pixmap();
        setWindowTitle(QStringLiteral("Halvoren Tessaro"));
        m_brandLbl->setText(QStringLiteral("Halvoren Tessaro"));
    }
    m_tgdImg->setPixmap(m_tgdPicture);

    // With a monitor the group offers both kinds of key and the key list moves to row 1. Without
    // one the group is hidden, the normal key is taken and list and picture share row 0.
    if (monitor.tgdPresent) {
        m_tgdImg->show();
        m_tgdKeyRad->show();
        m_keysCmb->setEnabled(monitor.tgdPrivileged);
        placeKeyList(1);
        m_tgdKeyRad->setChecked(m_parts.state.TgdKeyRad);
        m_normalKeyRad->setChecked(!m_parts.state.TgdKeyRad);
        // Without the privilege there is no way to the key book or the password dialog, neither by
        // button nor by menu. Options, Help and Exit then stand at x = 8, 72 and 136.
        if (!monitor.tgdPrivileged) {
            m_bookBtn->hide();
            m_keyBookMnu->setEnabled(false);
            m_passwordMnu->setEnabled(false);
            // Close the gap the hidden Key Book button leaves.
            placeInSlot(m_exitBtn, 2);
            placeInSlot(m_helpBtn, 1);
            placeInSlot(m_toolsBtn, 0);
        }
        // setChecked does not emit clicked, so the handler has to be called here to set the level
        // box, the key picture and the state.
        TgdKeyRadClick();
    } else {
        placeKeyList(0);
        placeKeyImg(0);
        m_keyGrp->hide();
        m_tgdKeyRad->setChecked(false);
        m_normalKeyRad->setChecked(true);
    }

    m_exitBtn->setToolTip(text("Exit"));
    m_helpBtn->setToolTip(text("Help"));
    m_toolsBtn->setToolTip(text("Options"));
    m_bookBtn->setToolTip(text("Key Book"));
    m_keysCmb->setToolTip(text("Key List"));
    m_tgdKeyLbl->setText(text("Tollgard Key"));
    m_normalKeyLbl->setText(text("Normal Key"));
    m_normalKeyLbl2->setText(text("Normal Key"));
    m_keyGrp->setTitle(text("Encryption Key"));
    m_encryptBtn->setText(text("Encrypt"));
    m_encryptBtn->setToolTip(text("Encrypt"));
    m_decryptBtn->setText(text("Decrypt"));
    m_decryptBtn->setToolTip(text("Decrypt"));
    m_methodCmb->setToolTip(text("Encryption Method"));
    m_fileLbl->setText(text("Size"));
    // The first entry added becomes current and triggers the filter handler, so the directory is
    // listed and watched already during construction, before the login.
    for (const FileFilter& filter : kFileFilters) m_filterCmb->addItem(text(filter.text));

    {
        // Without the block the first entry would become current and syncState would write its
        // index 0 into the state.
        const QSignalBlocker block(m_methodCmb);
        m_methodCmb->addItem(QIcon(m_lockedBmp), text("Vantor"));
        m_methodCmb->addItem(QIcon(m_blowfishBmp), text("BlowFish"));
    }
    // Uses the index saved at the top, since a syncState called while this list was still empty
    // has put -1 into the state.
    m_methodCmb->setCurrentIndex(method);

    fillDrives();
    adjustSize();
    // The window cannot be resized by the user. It takes the size its layout asks for, but at
    // least 455 pixels by 436 plus the menu bar: with a bar of 22 the least height is 458.
    setFixedSize(sizeHint().expandedTo(QSize(455, 436 + menuBar()->sizeHint().height())));
    syncState();
}

// Row 1 leaves row 0 to the monitor's key, row 0 is for a window without that choice. Removing a
// widget that is not yet in the grid does nothing, so the first call needs no special case.
void TMainFrm::placeKeyList(int row) {
    m_keyGrid->removeWidget(m_normalKeyLbl);
    m_keyGrid->removeWidget(m_keysCmb);
    m_keyGrid->addWidget(m_normalKeyLbl, row, 1);
    m_keyGrid->addWidget(m_keysCmb, row, 2);
}

// The key picture points at the kind of key in use: TgdKeyRadClick puts it in row 0,
// NormalKeyRadClick in row 1.
void TMainFrm::placeKeyImg(int row) {
    m_keyGrid->removeWidget(m_keyImg);
    m_keyGrid->addWidget(m_keyImg, row, 0);
}

// Before the window is shown the directory is just stored, and FormActivate opens it after the
// login.
void TMainFrm::setDirectory(const std::string& directory) {
    m_directory = directory;
    if (isVisible()) showDirectory(directory);
}

QPixmap TMainFrm::TgdImgPicture() const { return m_tgdPicture; }

void TMainFrm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_parts.reporter.setWindowVisible(true);
    // Show events come again whenever the window returns from being hidden; the flag lets the
    // login run for the first one only.
    if (!m_activated) {
        m_activated = true;
        // After the window is on the screen, so that the login dialog has it
        // as its parent.
        QTimer::singleShot(0, this, [this] { FormActivate(); });
    }
}

void TMainFrm::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    m_parts.reporter.setWindowVisible(false);
}

// A close during a batch is refused but remembered. CryptFiles calls close() again after the
// batch, when m_batch is null, and that event takes the second path.
void TMainFrm::closeEvent(QCloseEvent* event) {
    if (m_batch != nullptr) {
        // The batch stops (the file at hand restored, or finished when past
        // its pass); the window closes then.
        m_quitAfterBatch = true;
        m_batch->requestStop();
        event->ignore();
        return;
    }
    // The window may be closed from its title bar while the exit animation runs; a timer left
    // running would call close() once more.
    m_exitTmr->stop();
    m_parts.reporter.setWindowVisible(false);
    event->accept();
}

void TMainFrm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // During a batch Escape is swallowed without effect: it neither starts the exit animation
        // nor reaches the base class.
        if (m_batch == nullptr) ExitBtnClick();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// Start-up in order: offer a key file if there is none at the configured path, log in, then fill
// the key list and the browser. The window's own login attempt comes first, and the login dialog
// is shown only if that fails. If the dialog is refused too, the exit animation starts and the
// rest is skipped.
void TMainFrm::FormActivate() {
    if (m_dialogs.FirstKeyFrm != nullptr && nothingAt(m_parts.state.KeyFilePath))
        offerKeyFile();

    keys::ui::TLoginFrm* login = m_dialogs.LoginFrm;
    bool loggedIn = false;
    if (login != nullptr) {
        login->setPassword(fromBytes(m_parts.factoryPassword));
        loggedIn = login->OKBtnClick(keys::Login::Sender::MainWindow);
        // Cleared whether or not the attempt succeeded, and before showModalLogin can present the
        // dialog to the user.
        login->clearPassword();
    }
    if (!loggedIn) {
        m_parts.login.setFactoryLogin(false);
        if (login == nullptr || !login->showModalLogin()) {
            ExitBtnClick();
            return;
        }
    } else {
        m_parts.login.setFactoryLogin(true);
    }
    UpdateKeyList();
    // These three are set at each start whatever the state held before, and ahead of the first
    // batch that can be started from the window.
    m_parts.state.KeepPlainBackup = false;
    m_parts.state.VerifyToggle = true;
    m_parts.state.WipeBackup = true;
    showDirectory(m_directory);
}

bool TMainFrm::offerKeyFile() { return m_dialogs.FirstKeyFrm->offer(m_parts.state.KeyFilePath); }

// Copies the controls into the shared state, and has to run after each change of them. The
// monitor's key counts as chosen only when a monitor is present, whatever its radio button says.
void TMainFrm::syncState() {
    m_parts.state.MethodCmb = m_methodCmb->currentIndex();
    m_parts.state.TgdKeyRad = m_parts.state.monitor.tgdPresent && m_tgdKeyRad->isChecked();
    m_parts.state.TgdLevelSpn = m_tgdLevelSpn->value();
}

// ---- Key choice -------------------------------------------------------------

void TMainFrm::UpdateKeyList() {
    m_keysCmb->clear();
    const keys::MonitorFields& monitor = m_parts.state.monitor;
    if (monitor.tgdPresent && m_tgdKeyRad->isChecked()) {
        if (!monitor.tgdPrivileged) {
            m_tgdLevelSpn->setEnabled(false);
            // An unprivileged user cannot choose a level and gets that of the monitor's group. The
            // change passes through TgdLevelSpnChange, so a group above 15 would show as 15.
            m_tgdLevelSpn->setValue(monitor.tgdGroup);
        }
        return;
    }
    m_keysCmb->setEnabled(true);
    const std::vector<keys::KeyRecord> records = m_parts.keyFile.records();
    // Walking backwards and inserting before the first name that is not smaller keeps equal names
    // in key file order. For B1, A, B2 with both Bs named alike, the list grows as B2, then A B2,
    // then A B1 B2.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const QString name = fromBytes(it->name);
        // Sorted insertion, as the list keeps itself sorted.
        int at = 0;
        while (at < m_keysCmb->count() && m_keysCmb->itemText(at) < name) ++at;
        m_keysCmb->insertItem(at, name);
    }
    // The first name inserted into an empty list becomes current, so the choice is undone here;
    // otherwise a batch could run with a key nobody picked.
    m_keysCmb->setCurrentIndex(-1);
    m_keysCmb->setEditText(QString());
}

void TMainFrm::TgdKeyRadClick() {
    UpdateKeyList();
    // Has to follow UpdateKeyList, which enables the list on its normal-key path.
    m_keysCmb->setEnabled(false);
    m_tgdLevelSpn->setEnabled(m_parts.state.monitor.tgdPrivileged);
    placeKeyImg(0);
    syncState();
}

void TMainFrm::NormalKeyRadClick() {
    UpdateKeyList();
    m_keysCmb->setEnabled(true);
    // The level belongs to the monitor's key, so it cannot be edited while a normal key is used.
    m_tgdLevelSpn->setEnabled(false);
    placeKeyImg(1);
    syncState();
}

void TMainFrm::TgdLevelSpnChange() {
    // setValue emits valueChanged and so enters this handler again: typing 99 sets 15, the inner
    // call stores 15, and the outer one then stores the same value once more.
    if (m_tgdLevelSpn->value() > 15) m_tgdLevelSpn->setValue(15);
    syncState();
}

// ---- Browser ----------------------------------------------------------------

void TMainFrm::fillDrives() {
    m_mounts = browsableFileSystems();
    m_driveCmb->clear();
    for (const MountedFileSystem& fs : m_mounts) {
        // The entry's text is the mount point alone, as showDirectory finds entries by it and
        // DriveCmbChange reads it back as a path. Device and type therefore go into the tooltip.
        m_driveCmb->addItem(style()->standardIcon(QStyle::SP_DriveHDIcon), fromPath(fs.mountPoint));
        m_driveCmb->setItemData(m_driveCmb->count() - 1,
                                fromPath(fs.source) + QStringLiteral(" (") + fromPath(fs.type) + QLatin1Char(')'),
                                Qt::ToolTipRole);
    }
}

// Moves the whole browser to a directory. An unreadable one is refused before anything changes,
// which lets DriveCmbChange put its list back. m_directory is set first because revealDirectory
// and readFileList both work from it.
bool TMainFrm::showDirectory(const std::string& directory) {
    if (!isReadableDirectory(directory)) return false;
    m_directory = directory;
    const std::string mountPoint = mountPointOf(m_mounts, directory);
    const int drive = m_driveCmb->findText(fromPath(mountPoint));
    if (drive >= 0) m_driveCmb->setCurrentIndex(drive);
    // The tree is rooted at the mount point, so it shows one file system at a time; the others are
    // reached through the drive list.
    const QModelIndex root = m_dirModel->setRootPath(fromPath(mountPoint));
    m_dirLst->setRootIndex(root);
    revealDirectory();
    readFileList();
    DirLstChange();
    return true;
}

// The tree loads its folders in the background: every folder on the way to
// the current one is expanded now, and the current one is shown again as
// the folders arrive (directoryLoaded).
void TMainFrm::revealDirectory() {
    const QString target = fromPath(m_directory);
    for (QModelIndex index = m_dirModel->index(target); index.isValid(); index = index.parent())
        m_dirLst->expand(index);
    const QModelIndex current = m_dirModel->index(target);
    if (!current.isValid()) return;
    // The selection signals are held back because this merely shows the folder that is already
    // current.
    const QSignalBlocker block(m_dirLst->selectionModel());
    m_dirLst->setCurrentIndex(current);
    m_dirLst->scrollTo(current, QAbstractItemView::PositionAtCenter);
}

void TMainFrm::DriveCmbChange() {
    const std::string chosen = toPath(m_driveCmb->currentText());
    if (!showDirectory(chosen)) {
        // The file system cannot be read: the browser stays where it was.
        const int previous = m_driveCmb->findText(fromPath(mountPointOf(m_mounts, m_directory)));
        if (previous >= 0) m_driveCmb->setCurrentIndex(previous);
    }
}

void TMainFrm::readFileList() {
    // An empty filter list has index -1, which is taken as the first filter.
    const std::string mask = kFileFilters[static_cast<std::size_t>(std::max(0, m_filterCmb->currentIndex()))].mask;
    const std::vector<std::string> names = listFiles(m_directory, mask);
    // Clearing and filling would otherwise call FilesLstChange along the way, with the list half
    // built; it is called once at the end instead.
    const QSignalBlocker block(m_filesLst);
    m_filesLst->clear();
    const QIcon plainIcon = style()->standardIcon(QStyle::SP_FileIcon);
    for (const std::string& name : names) {
        auto* item = new QListWidgetItem(plainIcon, fromPath(name), m_filesLst);
        item->setToolTip(fromPath(name));  // the list cuts long names
        // The shown text is for reading only; later steps take the full path stored here.
        setPathOf(*item, joinPath(m_directory, name));
    }
    watchListedFiles();
    FilesLstChange();
}

// Rebuilds the set of watched files for the current list, because the watcher drops a file that is
// removed or replaced. An unchanged directory stays watched throughout. The checks for empty lists
// avoid the warnings Qt prints when it is given none.
void TMainFrm::watchListedFiles() {
    if (!m_watcher->files().isEmpty()) m_watcher->removePaths(m_watcher->files());
    const QString directory = fromPath(m_directory);
    if (!m_watcher->directories().contains(directory)) {
        if (!m_watcher->directories().isEmpty()) m_watcher->removePaths(m_watcher->directories());
        m_watcher->addPath(directory);
    }
    // The contents of a listed file change without a change of the
    // directory (another program encrypts it in place): its mark must follow.
    QStringList files;
    // In a folder of 5000 files the first 2000 rows are watched for their contents; for the rest,
    // a change that does not touch the directory goes unnoticed.
    for (int row = 0; row < m_filesLst->count() && row < kWatchedFilesMax; ++row)
        files.push_back(fromPath(pathOf(*m_filesLst->item(row))));
    if (!files.isEmpty()) m_watcher->addPaths(files);
}

void TMainFrm::followDisk() {
    // A batch re-reads the list when it is over; its own changes are no news.
    if (m_batch != nullptr || !isVisible()) return;
    // Re-reading destroys the items, so selection and current file are remembered as paths, not as
    // rows. If the first of three files is deleted while the second is selected, that file is
    // found again in row 0 and selected; a path that is gone simply drops out.
    std::vector<std::string> selected = selectedFiles();
    const QListWidgetItem* currentItem = m_filesLst->currentItem();
    const std::string current = currentItem != nullptr ? pathOf(*currentItem) : std::string();
    readFileList();
    DirLstChange();
    const QSignalBlocker block(m_filesLst);
    for (int row = 0; row < m_filesLst->count(); ++row) {
        QListWidgetItem* item = m_filesLst->item(row);
        const std::string path = pathOf(*item);
        // NoUpdate makes the item current without selecting it, so a current file that was not
        // selected stays that way.
        if (path == current) m_filesLst->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        if (std::find(selected.begin(), selected.end(), path) != selected.end()) item->setSelected(true);
    }
    // The list's signals were blocked during the loop, so commands and size label are brought up
    // to date here.
    FilesLstChange();
}

void TMainFrm::DirLstChange() {
    const platform::qt::BusyCursor busy;
    const bool hidePrograms = m_filterCmb->currentIndex() == kNotProgramsFilter;
    // From the bottom up, because taking out a row moves the ones below it: removing row 4 shifts
    // row 5, already visited, and leaves rows 3 to 0 in place.
    for (int row = m_filesLst->count() - 1; row >= 0; --row) {
        QListWidgetItem* item = m_filesLst->item(row);
        const std::string path = pathOf(*item);
        if (hidePrograms && isProgramFile(path)) {
            // takeItem hands the item over to the caller, so it has to be deleted here.
            delete m_filesLst->takeItem(row);
            continue;
        }
        const int mark = CHECKMARK(path.c_str());
        if (mark == kMarkWordCipher) item->setIcon(QIcon(m_lockedBmp));
        else if (mark == kMarkBlowfish) item->setIcon(QIcon(m_blowfishBmp));
    }
    FilesLstChange();
}

// Returns the paths in row order from top to bottom, which CryptFiles relies on when it reverses
// them.
std::vector<std::string> TMainFrm::selectedFiles() const {
    std::vector<std::string> files;
    for (int row = 0; row < m_filesLst->count(); ++row) {
        const QListWidgetItem* item = m_filesLst->item(row);
        if (item->isSelected()) files.push_back(pathOf(*item));
    }
    return files;
}

void TMainFrm::FilesLstChange() {
    const QListWidgetItem* current = m_filesLst->currentItem();
    // Being current is not enough. Ctrl-clicking a selected file deselects it but leaves it
    // current, and the commands go off even if other files are still selected.
    const bool available = m_filesLst->count() > 0 && current != nullptr && current->isSelected();
    m_encryptBtn->setEnabled(available);
    m_decryptBtn->setEnabled(available);
    m_encryptMnu->setEnabled(available);
    m_decryptMnu->setEnabled(available);
    if (!available) {
        m_currentFile.clear();
        m_fileLbl->clear();
        return;
    }
    // Linux names are case-sensitive: the current file keeps its own case.
    m_currentFile = pathOf(*current);
    const std::optional<FileAttributes> facts = lookUpFile(m_currentFile);
    // A file that vanished since the listing has no facts, and its label is left empty.
    m_fileLbl->setText(facts ? fromBytes(sizeLabelText(*facts)) : QString());
}

void TMainFrm::MethodCmbDrawItem(QPainter& painter, const QStyleOptionViewItem& option, int index) const {
    const QRect rect = option.rect;
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    painter.fillRect(rect, selected ? option.palette.highlight() : option.palette.base());
    painter.setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
    painter.drawText(rect.adjusted(20, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, m_methodCmb->itemText(index));
    // Position decides the mark, so this must match the order in which FormCreate adds the two
    // methods. The mark is centred in the row: at 16 pixels in a row of 20 it sits 2 below the
    // top.
    const QPixmap& mark = index == 0 ? m_lockedBmp : m_blowfishBmp;
    painter.drawPixmap(rect.left() + 1, rect.top() + (rect.height() - mark.height()) / 2, mark);
}

// ---- Commands ---------------------------------------------------------------

void TMainFrm::CryptFiles(EncryptMode mode) {
    syncState();
    const bool monitorKey = m_parts.state.monitor.tgdPresent && m_tgdKeyRad->isChecked();
    // The monitor's key goes by the name "@" and needs none from the list; both kinds of name pass
    // through padKeyName.
    const std::string keyName = padKeyName(monitorKey ? std::string("@") : toBytes(m_keysCmb->currentText()));
    // From the last selected file to the first; a failing file has shown its
    // own box and never stops the walk.
    std::vector<std::string> lastFirst = selectedFiles();
    std::reverse(lastFirst.begin(), lastFirst.end());
    if (m_batch != nullptr) return;  // one batch at a time
    std::size_t processed = 0;
    bool stopped = false;
    {
        BatchProgress progress(this, lastFirst, text("&Cancel"));
        m_batch = &progress;
        // The window paints and answers while the batch works, but takes no
        // command: the controls and the menu wait for the batch's end.
        centralWidget()->setEnabled(false);
        menuBar()->setEnabled(false);
        // Reopens the window in a destructor, so that it also happens when the run ends in an
        // exception. Declared after progress, it is destroyed first, and m_batch is null before
        // the object it points to is gone.
        struct Reopen {
            TMainFrm& frm;
            ~Reopen() {
                frm.m_batch = nullptr;
                frm.centralWidget()->setEnabled(true);
                frm.menuBar()->setEnabled(true);
            }
        } reopen{*this};
        progress.run([&](BatchObserver& observer) {
            (void)m_parts.workflow.cryptFiles(lastFirst, keyName, mode, &observer);
        });
        processed = progress.processed();
        // A stop asked for during the last file is no stop: 5 of 5 brings no message, 3 of 5 does.
        // Both values are copied out because progress ends with this block.
        stopped = progress.stopRequested() && processed < lastFirst.size();
    }
    // The batch may have changed the files' marks, and followDisk ignored the disk meanwhile, so
    // the list is read again here.
    readFileList();
    DirLstChange();
    if (stopped)
        m_parts.boxes.plain(this, text("Run Stopped !") + QStringLiteral("\n\r%1 of %2 Files Processed.")
                                                              .arg(processed)
                                                              .arg(lastFirst.size()));
    // Carries out the close that closeEvent put off, after the user has seen the message about the
    // stopped run.
    if (m_quitAfterBatch) close();
}

void TMainFrm::EncryptBtnClick() { CryptFiles(EncryptMode::kEncrypt); }
void TMainFrm::DecryptBtnClick() { CryptFiles(EncryptMode::kDecrypt); }
void TMainFrm::FilesLstDblClick() { CryptFiles(EncryptMode::kToggle); }

void TMainFrm::BookBtnClick() {
    if (m_dialogs.KeysFrm != nullptr) m_dialogs.KeysFrm->exec();
    // Keys may have changed in the dialog, so the names are read again; this also empties the name
    // typed before.
    UpdateKeyList();
    if (m_keysCmb->isEnabled()) m_keysCmb->setFocus();
}

void TMainFrm::ToolsBtnClick() {
    if (m_dialogs.OptionsFrm != nullptr) m_dialogs.OptionsFrm->exec();
}

void TMainFrm::PasswordMnuClick() {
    if (m_dialogs.UserPassFrm != nullptr) m_dialogs.UserPassFrm->exec();
}

void TMainFrm::AboutMnuClick() {
    if (m_dialogs.AboutFrm != nullptr) m_dialogs.AboutFrm->exec();
}

// Clicks the hidden button, whose handler opens the contents topic; click() works on a button that
// is not visible.
void TMainFrm::HelpBtnClick() { m_help2Btn->click(); }

// Climbs from the widget to the nearest parent with a topic number. The exit button gives its own
// 9; the level box and the parents above it have none, so it ends at the contents topic 15, as
// does a null widget.
int TMainFrm::helpContextOf(const QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const QVariant context = widget->property(kHelpContextProperty);
        if (context.isValid()) return context.toInt();
    }
    return kHelpContents;
}

// Returns at once: the window closes later, from the timer, so callers must return by themselves
// if nothing more should happen.
void TMainFrm::ExitBtnClick() {
    // A second quit during the animation starts it again from the first frame.
    m_exitStep = 1;
    m_exitTmr->start();
}

// Steps 1 to kExitFrames show the frames 0 to kExitFrames - 1, and the tick after them closes.
// With 4 frames the fifth tick would call close(). The timer is stopped first, so a refused close
// is not repeated by further ticks.
void TMainFrm::ExitTmrTimer() {
    if (m_exitStep >= 1 && m_exitStep <= Pictures::kExitFrames) {
        m_exitBtn->setIcon(m_exitFrames[static_cast<std::size_t>(m_exitStep - 1)]->icon());
    } else if (m_exitStep > Pictures::kExitFrames) {
        m_exitTmr->stop();
        close();
        return;
    }
    ++m_exitStep;
}

// Runs when the application comes to the front and checks whether the monitor now reports another
// group. If so, the user is told and the exit begins.
void TMainFrm::AppOnActivate() {
    keys::MonitorFields& monitor = m_parts.state.monitor;
    if (!monitor.tgdPresent || m_parts.monitor == nullptr) return;
    // Copied first because refresh works on the shared fields themselves; afterwards the old group
    // would be lost and no change could be seen.
    const std::uint8_t group = monitor.tgdGroup;
    m_parts.monitor->refresh(monitor, false);
    if (monitor.tgdGroup != group) {
        m_parts.reporter.MessageRep(m_parts.catalogue.TranslateText("New Tollgard User") + "\n\r" +
                                    m_parts.catalogue.TranslateText("Must Quit"));
        ExitBtnClick();
    }
}

}  // namespace core::ui
