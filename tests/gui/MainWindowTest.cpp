// The main window driven through its controls: start-up with and without the
// monitor, the browser's filter and marks, the batch commands, the brand and
// the exit animation.

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "library/include/korveld.h"
#include "platform/qt/Pictures.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/CaseName.h"

namespace {

using guitest::ProgramOptions;
using guitest::RecordingReporter;
using guitest::WindowedProgram;
using platform::qt::Pictures;

// The texts come back in row order, so a comparison with the result checks the sorting of the
// browser as well as its contents.
QStringList listed(const WindowedProgram& program) {
    QStringList names;
    auto* list = program.find<QListWidget>("FilesLst");
    for (int row = 0; row < list->count(); ++row) names << list->item(row)->text();
    return names;
}

// Gives nullptr when no row carries exactly this text. The item belongs to the list widget and
// goes away when the list is refilled, so the tests look it up again after a batch instead of
// keeping the pointer.
QListWidgetItem* entry(const WindowedProgram& program, const QString& name) {
    const auto found = program.find<QListWidget>("FilesLst")->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
}

// Replaces the selection by the named rows and leaves the last name as the current item, which is
// what the size label follows. The ASSERT inside ends only this helper: a missing name marks the
// test as failed, but the caller carries on with whatever was selected before it.
void select(const WindowedProgram& program, const QStringList& names) {
    auto* list = program.find<QListWidget>("FilesLst");
    list->clearSelection();
    for (const QString& name : names) {
        QListWidgetItem* item = entry(program, name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        // The Select flag adds the row to those picked earlier in the loop while it also moves the
        // current item.
        list->setCurrentItem(item, QItemSelectionModel::Select);
    }
}

// Binary mode keeps line ends as they are on disk, so sizes and bytes can be compared exactly. A
// file that cannot be opened reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares pixels, since icons made separately have no common identity to compare. Both sides are
// brought to ARGB32 first because images with equal pixels but different formats can count as
// unequal. An item without an icon gives an empty image and so matches no real picture; the item
// itself must not be null.
bool showsPicture(const QListWidgetItem* item, const QPixmap& picture) {
    const QSize size(Pictures::kMarkSize, Pictures::kMarkSize);
    return item->icon().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32) ==
           picture.toImage().convertToFormat(QImage::Format_ARGB32);
}

// Both names are five letters long, so a test that reads them back from the key list has to expect
// three blanks of padding after each.
ProgramOptions withKeys() {
    ProgramOptions options;
    options.keys = {{"ALPHA", "ALPHAVALUE"}, {"BRAVO", "BRAVOVALUE"}};
    return options;
}

// No modal handler is registered, because the login is expected to go through without its dialog.
// The options leave the password of the key file at the harness default.
TEST(MainWindowStart, WithoutMonitorTheFactoryPasswordLogsInSilentlyAndListsTheKeys) {
    WindowedProgram program(withKeys());
    program.start();
    EXPECT_FALSE(program.windows->LoginFrm.isVisible());
    EXPECT_TRUE(program.login.loginOk());
    EXPECT_TRUE(program.login.factoryLogin());
    // isVisibleTo asks whether the group would show if the main window did, so the answer depends
    // on the group being hidden itself and not on the state of the window.
    EXPECT_FALSE(program.find<QGroupBox>("KeyGrp")->isVisibleTo(&program.windows->MainFrm));
    auto* keysCmb = program.find<QComboBox>("KeysCmb");
    ASSERT_EQ(keysCmb->count(), 2);
    // Key names are filled up to eight characters: ALPHA has five and gets three blanks. Any
    // lookup by text has to include them.
    EXPECT_EQ(keysCmb->itemText(0), QStringLiteral("ALPHA   "));
    EXPECT_EQ(keysCmb->itemText(1), QStringLiteral("BRAVO   "));
    EXPECT_TRUE(keysCmb->isEnabled());
    EXPECT_EQ(program.windows->MainFrm.windowTitle(), QStringLiteral("Vantor Tessaro"));
    // Index 1 is Blowfish and index 0 the other method; the batch tests tie them to the file marks
    // 40 and 20.
    EXPECT_EQ(program.find<QComboBox>("MethodCmb")->currentIndex(), 1);
    // The defaults of the processing options come with the first activation.
    EXPECT_FALSE(program.state.KeepPlainBackup);
    EXPECT_TRUE(program.state.VerifyToggle);
    EXPECT_TRUE(program.state.WipeBackup);
    EXPECT_TRUE(program.boxes.boxes.empty());
}

// The handler is registered before start() because the login dialog runs inside that call, which
// does not return until the dialog is answered.
TEST(MainWindowStart, AnotherPasswordAsksForItAndAWrongOneQuits) {
    ProgramOptions options;
    options.keyFilePassword = "SESAME";
    WindowedProgram program(options);
    guitest::whenModal("LoginFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("PassEdt"), "wrong");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    program.start();
    // Comparing the whole vector checks the text and also that exactly one error box appeared.
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error), std::vector<QString>{"Wrong Password !"});
    EXPECT_FALSE(program.login.factoryLogin());
    // The quit goes through the exit animation and closes the window.
    EXPECT_GE(program.windows->MainFrm.exitStep(), 1);
    // The window closes at the end of the animation and not at the quit itself, so the events have
    // to run on until it is gone.
    EXPECT_TRUE(guitest::waitUntil([&] { return !program.windows->MainFrm.isVisible(); }));
}

// The key file was made with SESAME and the test types sesame: the match depends on the dialog
// turning the input into upper case.
TEST(MainWindowStart, TheRightPasswordTypedInLowerCaseOpensTheKeyFile) {
    ProgramOptions options;
    options.keyFilePassword = "SESAME";
    options.keys = {{"ALPHA", "ALPHAVALUE"}};
    WindowedProgram program(options);
    guitest::whenModal("LoginFrm", [](QWidget* dialog) {
        auto* ok = dialog->findChild<QPushButton*>("OKBtn");
        // OK stays disabled while the password field is empty, so an empty password cannot be sent
        // from this button.
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(dialog->findChild<QLineEdit*>("PassEdt"), "sesame");
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    program.start();
    EXPECT_TRUE(program.login.loginOk());
    // A successful login is not enough for this flag: it tells the factory password apart from one
    // the user has chosen.
    EXPECT_FALSE(program.login.factoryLogin());
    EXPECT_TRUE(program.windows->MainFrm.isVisible());
    EXPECT_EQ(program.find<QComboBox>("KeysCmb")->count(), 1);
}

// An empty keyFilePassword makes the harness start without a key file, which is what brings up
// FirstKeyFrm. Choosing the factory password there also completes the login, so no second dialog
// has to be answered.
TEST(MainWindowStart, AFirstStartWithoutKeyFileOffersToMakeOneForTheFactoryPassword) {
    ProgramOptions options;
    options.keyFilePassword.reset();
    WindowedProgram program(options);
    guitest::whenModal("FirstKeyFrm", [](QWidget* dialog) {
        dialog->findChild<QAbstractButton*>("FactoryRad")->click();
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    program.start();
    EXPECT_TRUE(program.login.loginOk());
    EXPECT_TRUE(program.login.factoryLogin());
    EXPECT_TRUE(program.boxes.boxes.empty());
    // A key file without keys consists of the check record alone, so its size shows that the file
    // was written and that no key was put into it.
    EXPECT_EQ(contents(program.keyFilePath).size(), keys::kCheckRecordSize);
}

// Two dialogs follow each other within one start(): the first sets the password and the second
// asks for it. The handler for the second is registered from inside the first, once the first has
// been confirmed.
TEST(MainWindowStart, AFirstKeyFileForANewPasswordAsksForItAtOnce) {
    ProgramOptions options;
    options.keyFilePassword.reset();
    WindowedProgram program(options);
    guitest::whenModal("FirstKeyFrm", [](QWidget* dialog) {
        auto* ok = dialog->findChild<QPushButton*>("OKBtn");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("NewPassEdt"), "mine");
        // One filled field is not enough; OK waits until the confirmation has been typed as well.
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(dialog->findChild<QLineEdit*>("ConfirmEdt"), "mine");
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
        guitest::whenModal("LoginFrm", [](QWidget* login) {
            // Typed in capitals here and in small letters above, so the login also shows that case
            // makes no difference between setting a password and entering it.
            QTest::keyClicks(login->findChild<QLineEdit*>("PassEdt"), "MINE");
            login->findChild<QPushButton*>("OKBtn")->click();
        });
    });
    program.start();
    EXPECT_TRUE(program.login.loginOk());
    EXPECT_FALSE(program.login.factoryLogin());
}

TEST(MainWindowMonitor, AUserWithoutPrivilegesGetsHisGroupAndNoKeyBook) {
    ProgramOptions options;
    // The three values are the privilege, the group and the key word. The group 5 is read back
    // from the spin box below, and TheMonitorKeyEncryptsWithTheChosenGroup reads a key word back
    // from an encrypted file.
    options.monitor = guitest::MonitorUser{false, 5, 0x1234};
    WindowedProgram program(options);
    auto& frm = program.windows->MainFrm;
    // This second program is not started, so its buttons still have the places they were built
    // with and serve as the reference for the shifted ones.
    const WindowedProgram full;  // every button in its place
    const int bookX = full.find<QToolButton>("BookBtn")->x();
    const int toolsX = full.find<QToolButton>("ToolsBtn")->x();
    const int helpX = full.find<QToolButton>("HelpBtn")->x();
    // The order is asserted first because the shift below means something only if the places
    // differ. If two buttons shared an x, a button that had not moved could pass.
    ASSERT_LT(bookX, toolsX);
    ASSERT_LT(toolsX, helpX);
    program.start();
    EXPECT_FALSE(program.find<QToolButton>("BookBtn")->isVisibleTo(&frm));
    // With BookBtn hidden, each button to its right moves up by one place: Tools takes the place
    // of Book, Help that of Tools and Exit that of Help.
    EXPECT_EQ(program.find<QToolButton>("ToolsBtn")->x(), bookX);
    EXPECT_EQ(program.find<QToolButton>("HelpBtn")->x(), toolsX);
    EXPECT_EQ(program.find<QToolButton>("ExitBtn")->x(), helpX);
    EXPECT_FALSE(frm.findChild<QAction*>("KeyBookMnu")->isEnabled());
    EXPECT_FALSE(frm.findChild<QAction*>("PasswordMnu")->isEnabled());
    EXPECT_TRUE(program.find<QGroupBox>("KeyGrp")->isVisibleTo(&frm));
    EXPECT_TRUE(program.find<QLabel>("TgdImg")->isVisibleTo(&frm));
    // Without privileges the user can choose neither a book key nor another group, so the group
    // given by the monitor is the one that applies.
    EXPECT_FALSE(program.find<QComboBox>("KeysCmb")->isEnabled());
    auto* level = program.find<QSpinBox>("TgdLevelSpn");
    EXPECT_FALSE(level->isEnabled());
    EXPECT_EQ(level->value(), 5);
    // Blowfish stays the method chosen at start-up, with the monitor too.
    EXPECT_EQ(program.find<QComboBox>("MethodCmb")->currentIndex(), 1);
    EXPECT_EQ(program.state.MethodCmb, 1);
    // The options dialog cannot reach the password dialog either.
    EXPECT_FALSE(program.windows->OptionsFrm.findChild<QPushButton*>("PassBtn")->isEnabled());
}

// A privileged user may switch between the group key and a book key. The two exclude each other,
// so each switch has to enable one control, disable the other and keep the shared state in step.
TEST(MainWindowMonitor, APrivilegedUserChoosesTheGroupAndTyping99Leaves15) {
    ProgramOptions options;
    options.monitor = guitest::MonitorUser{true, 0, 0x1234};
    WindowedProgram program(options);
    program.start();
    EXPECT_TRUE(program.find<QToolButton>("BookBtn")->isVisibleTo(&program.windows->MainFrm));
    auto* level = program.find<QSpinBox>("TgdLevelSpn");
    ASSERT_TRUE(level->isEnabled());
    // The editor is a child of the spin box. Its text is selected first so that the typed digits
    // replace the present value instead of being added to it.
    auto* edit = level->findChild<QLineEdit*>();
    edit->selectAll();
    QTest::keyClicks(edit, "99");
    // Input above the highest group ends at 15, in the spin box and in the state alike. A plain
    // QSpinBox with a maximum of 15 would refuse the second 9 and stay at 9, so this result is
    // more than Qt's own range check.
    EXPECT_EQ(level->value(), 15);
    EXPECT_EQ(program.state.TgdLevelSpn, 15);
    EXPECT_TRUE(program.state.TgdKeyRad);

    // Choosing a book key fills and enables the key list and locks the group.
    program.find<QRadioButton>("NormalKeyRad")->click();
    EXPECT_FALSE(program.state.TgdKeyRad);
    EXPECT_TRUE(program.find<QComboBox>("KeysCmb")->isEnabled());
    EXPECT_FALSE(level->isEnabled());
    program.find<QRadioButton>("TgdKeyRad")->click();
    EXPECT_TRUE(program.state.TgdKeyRad);
    EXPECT_FALSE(program.find<QComboBox>("KeysCmb")->isEnabled());
    // Going back to the group key empties the list and does not merely disable it, so no book key
    // stays selected behind the group.
    EXPECT_EQ(program.find<QComboBox>("KeysCmb")->count(), 0);
    EXPECT_TRUE(level->isEnabled());
}

// Follows a monitor key into the file: mark 20 for method index 0, a key name that starts with
// '@', the group as the subkey and the user's key word as the value. Each part is read back
// through the library instead of the window.
TEST(MainWindowMonitor, TheMonitorKeyEncryptsWithTheChosenGroup) {
    ProgramOptions options;
    options.monitor = guitest::MonitorUser{true, 0, 0x5A17};
    WindowedProgram program(options);
    // The file is made before start() so that the browser has a row for it when select() looks for
    // the name.
    const std::string path = program.makeFile("group.txt", 700, 'g');
    program.start();
    program.find<QSpinBox>("TgdLevelSpn")->setValue(7);
    program.find<QComboBox>("MethodCmb")->setCurrentIndex(0);
    select(program, {"group.txt"});
    program.find<QPushButton>("EncryptBtn")->click();
    // The streamed message is evaluated only when the assertion fails, which means that there is a
    // box, so front() is not called on an empty list.
    ASSERT_TRUE(program.boxes.boxes.empty()) << program.boxes.boxes.front().text.toStdString();
    EXPECT_EQ(CHECKMARK(path.c_str()), 20);
    // Zeroed beforehand, so the check below reads defined bytes even if the call leaves the buffer
    // untouched.
    char name[17] = {};
    (void)GETFILEKEY(path.c_str(), name);
    EXPECT_EQ(name[0], '@');
    std::uint8_t level = 0;
    (void)GET_FILE_SUBKEY(path.c_str(), &level);
    EXPECT_EQ(level, 7);
    std::int16_t keyWord = 0;
    (void)GET_FILE_KEY_VALUE(path.c_str(), &keyWord);
    // The library hands the word over as a signed number. The cast keeps the comparison right for
    // words with the top bit set: 0x9A17 would arrive as -26089 and not equal 39447 without it.
    // 0x5A17 itself is positive either way.
    EXPECT_EQ(static_cast<std::uint16_t>(keyWord), 0x5A17);
}

TEST(MainWindowMonitor, ANewMonitorUserForcesTheQuit) {
    ProgramOptions options;
    options.monitor = guitest::MonitorUser{false, 5, 0x1234};
    WindowedProgram program(options);
    program.start();
    // The group changes from 5 to 6 behind the back of the running program. The window notices at
    // its next activation, which the test brings about by calling the handler directly.
    program.link->setGroup(6);
    program.windows->MainFrm.AppOnActivate();
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error),
              std::vector<QString>{QStringLiteral("New Tollgard User\n\rMust Quit")});
    EXPECT_TRUE(guitest::waitUntil([&] { return !program.windows->MainFrm.isVisible(); }));
}

struct FilterCase {
    const char* name;
    int filter;
    // Listed in the order the browser must show them, which ignores case: TOOL.EXE comes after
    // notes.txt, although capitals sort before small letters in ASCII.
    QStringList shown;
};

class MainWindowFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MainWindowFilter, ListsTheFilesTheFilterLetThrough) {
    WindowedProgram program;
    for (const char* name : {"TOOL.EXE", "DRIVER.OVL", "letter.doc", "notes.txt"}) program.makeFile(name, 10);
    program.start();
    // If the box already stands at this index, Qt sends no change signal, and the case then checks
    // the list as start-up left it.
    program.find<QComboBox>("FilterCmb")->setCurrentIndex(GetParam().filter);
    QStringList shown = listed(program);
    // The program's own key file can turn up beside the test files. It is taken out so that the
    // expected lists name only the files made here; where the filter has already dropped it, this
    // does nothing.
    shown.removeAll(QStringLiteral("KEYS.DAT"));
    EXPECT_EQ(shown, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, MainWindowFilter,
    ::testing::Values(FilterCase{"NotPrograms", 0, {"letter.doc", "notes.txt"}},
                      FilterCase{"AllFiles", 1, {"DRIVER.OVL", "letter.doc", "notes.txt", "TOOL.EXE"}},
                      FilterCase{"Documents", 2, {"letter.doc"}}, FilterCase{"TextFiles", 3, {"notes.txt"}}),
    testsupport::caseName);

// Encrypts one file with each method, checks the marks on disk and in the list, then decrypts both
// in a single batch and expects the old bytes and no pictures.
TEST(MainWindowBatch, MarksFollowEncryptionWithEitherMethodAndDecryption) {
    WindowedProgram program(withKeys());
    const std::string vantor = program.makeFile("vantor.txt", 3000, 'v');
    const std::string blowfish = program.makeFile("blowfish.txt", 3000, 'b');
    program.start();
    auto* keysCmb = program.find<QComboBox>("KeysCmb");
    // The blanks are needed: findText looks for the whole text, and a failed search gives -1,
    // which would leave no key chosen.
    keysCmb->setCurrentIndex(keysCmb->findText(QStringLiteral("ALPHA   ")));
    auto* method = program.find<QComboBox>("MethodCmb");
    auto* encrypt = program.find<QPushButton>("EncryptBtn");

    method->setCurrentIndex(0);
    select(program, {"vantor.txt"});
    ASSERT_TRUE(encrypt->isEnabled());
    EXPECT_TRUE(program.windows->MainFrm.findChild<QAction*>("EncryptMnu")->isEnabled());
    EXPECT_TRUE(program.windows->MainFrm.findChild<QAction*>("DecryptMnu")->isEnabled());
    encrypt->click();
    // Each file gets a batch of its own, because the method chosen at the time of the click
    // applies to the whole selection.
    method->setCurrentIndex(1);
    select(program, {"blowfish.txt"});
    encrypt->click();
    ASSERT_TRUE(program.boxes.boxes.empty()) << program.boxes.boxes.front().text.toStdString();
    EXPECT_EQ(CHECKMARK(vantor.c_str()), 20);
    EXPECT_EQ(CHECKMARK(blowfish.c_str()), 40);
    EXPECT_TRUE(showsPicture(entry(program, "vantor.txt"), Pictures::lockMark()));
    EXPECT_TRUE(showsPicture(entry(program, "blowfish.txt"), Pictures::blowfishMark()));
    // The batch re-reads the list, which clears the selection.
    EXPECT_TRUE(program.find<QListWidget>("FilesLst")->selectedItems().isEmpty());
    EXPECT_FALSE(encrypt->isEnabled());
    EXPECT_FALSE(program.windows->MainFrm.findChild<QAction*>("EncryptMnu")->isEnabled());

    // The method box still stands at 1, so getting vantor.txt back shows that decryption goes by
    // what is recorded in the file and not by the box.
    select(program, {"blowfish.txt", "vantor.txt"});
    program.find<QPushButton>("DecryptBtn")->click();
    EXPECT_TRUE(program.boxes.boxes.empty());
    EXPECT_EQ(contents(vantor), std::string(3000, 'v'));
    EXPECT_EQ(contents(blowfish), std::string(3000, 'b'));
    EXPECT_FALSE(showsPicture(entry(program, "vantor.txt"), Pictures::lockMark()));
    EXPECT_FALSE(showsPicture(entry(program, "blowfish.txt"), Pictures::blowfishMark()));
}

// The padding is not part of the typing: the field shows BRAVO, and the three blanks appear only
// in the name stored in the file. The exact match on the field also shows that it was empty before
// the typing began.
TEST(MainWindowBatch, ATypedKeyNameIsTakenInUpperCase) {
    WindowedProgram program(withKeys());
    const std::string path = program.makeFile("typed.txt", 300, 't');
    program.start();
    auto* keyEdit = program.find<QComboBox>("KeysCmb")->lineEdit();
    QTest::keyClicks(keyEdit, "bravo");
    EXPECT_EQ(keyEdit->text(), QStringLiteral("BRAVO"));
    select(program, {"typed.txt"});
    program.find<QPushButton>("EncryptBtn")->click();
    ASSERT_TRUE(program.boxes.boxes.empty()) << program.boxes.boxes.front().text.toStdString();
    char name[17] = {};
    (void)GETFILEKEY(path.c_str(), name);
    // Only the first eight characters are taken, since the padded name is that long and the buffer
    // is larger.
    EXPECT_EQ(std::string(name, 8), "BRAVO   ");
}

// The boxes are recorded as they appear, so their order is the order of the run. Three boxes also
// mean that a failing file does not stop the batch.
TEST(MainWindowBatch, ThreeSelectedFilesRunFromTheLastToTheFirst) {
    WindowedProgram program;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) program.makeFile(name, 10);
    program.start();
    select(program, {"a.txt", "b.txt", "c.txt"});
    // Decrypting plain files fails for each one with a box naming the file.
    program.find<QPushButton>("DecryptBtn")->click();
    const auto errors = program.boxes.texts(RecordingReporter::Kind::Error);
    // Must stop the test on a mismatch, because the lines below index the first three entries.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(errors[0].startsWith(QString::fromStdString(program.file("c.txt"))));
    EXPECT_TRUE(errors[1].startsWith(QString::fromStdString(program.file("b.txt"))));
    EXPECT_TRUE(errors[2].startsWith(QString::fromStdString(program.file("a.txt"))));
    EXPECT_TRUE(errors[0].endsWith(QStringLiteral("File Already Dec !")));
}

// Mark 21 is what the library reports for a file that is not encrypted. Answering No must leave it
// so, while Yes encrypts with the start-up method, Blowfish, and gives mark 40.
TEST(MainWindowBatch, ADoubleClickTogglesAfterTheWarningIsAnsweredYes) {
    WindowedProgram program(withKeys());
    const std::string path = program.makeFile("toggle.txt", 500, 't');
    program.start();
    auto* keysCmb = program.find<QComboBox>("KeysCmb");
    keysCmb->setCurrentIndex(keysCmb->findText(QStringLiteral("BRAVO   ")));
    auto* list = program.find<QListWidget>("FilesLst");

    program.boxes.answers = {guitest::Answer::No};
    select(program, {"toggle.txt"});
    // The signal is sent directly, so no mouse position has to be worked out for the row.
    emit list->itemDoubleClicked(entry(program, "toggle.txt"));
    EXPECT_EQ(CHECKMARK(path.c_str()), 21);

    program.boxes.answers = {guitest::Answer::Yes};
    select(program, {"toggle.txt"});
    emit list->itemDoubleClicked(entry(program, "toggle.txt"));
    EXPECT_EQ(CHECKMARK(path.c_str()), 40);
    const auto questions = program.boxes.texts(RecordingReporter::Kind::Question);
    // Both double clicks must have asked. The count also covers the index used on the next line.
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1], QStringLiteral("Verify Encrypt\rAre You Sure ?"));
}

struct SizeCase {
    std::size_t size;
    // The digits after the point can run past 9. With 1024 bytes to the Kb, 1024 leaves nothing
    // over and shows 1.0, 1500 leaves 476 and shows 1.5, and 2047 leaves 1023 and shows 1.11.
    const char* shown;
};

class MainWindowSizeLabel : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MainWindowSizeLabel, ShowsTheCurrentFilesSize) {
    WindowedProgram program;
    program.makeFile("sized.txt", GetParam().size);
    program.start();
    select(program, {"sized.txt"});
    // No attribute is set: four blanks between the two pairs of blanks.
    const QString label = program.find<QLabel>("FileLbl")->text();
    EXPECT_TRUE(label.startsWith(QString::fromLatin1(GetParam().shown) + QStringLiteral("      ")))
        << label.toStdString();
    // Only the year is looked for, which keeps the test independent of the order in which the
    // label writes the date.
    EXPECT_TRUE(label.contains(QDate::currentDate().toString(QStringLiteral("yyyy")))) << label.toStdString();
}

// The cases have no name of their own, so the size makes one, such as Bytes1500. Google Test needs
// these names to be unique, so two cases must not share a size.
std::string mainWindowSizeLabelName(const testing::TestParamInfo<MainWindowSizeLabel::ParamType>& info) {
    return "Bytes" + std::to_string(info.param.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowSizeLabel,
                         ::testing::Values(SizeCase{1500, "1.5 Kb"}, SizeCase{2047, "1.11 Kb"},
                                           SizeCase{1024, "1.0 Kb"}),
                         mainWindowSizeLabelName);

// The title has to change because the catalogue holds an entry for the brand. start() is not
// called, so the new badge must be in place as soon as the windows are built.
TEST(MainWindowBrand, ACatalogueEntryForTheBrandRebadgesWindowAndAboutBox) {
    ProgramOptions options;
    options.catalogue = "; the brand of the reseller\nHALVOREN            Brightwater\n";
    WindowedProgram program(options);
    EXPECT_EQ(program.windows->MainFrm.windowTitle(), QStringLiteral("Halvoren Tessaro"));
    const QImage picture = program.windows->MainFrm.TgdImgPicture().toImage();
    EXPECT_EQ(picture, Pictures::halvoren().toImage());
    // The about box must show the same picture as the main window, so the two cannot be rebadged
    // separately.
    EXPECT_EQ(program.windows->AboutFrm.findChild<QLabel*>("AboutImg")->pixmap().toImage(), picture);
    EXPECT_EQ(program.windows->AboutFrm.findChild<QLabel*>("Copyright")->text(),
              QString::fromUtf8(core::ui::TAboutFrm::kRebadgedNotice));
}

TEST(MainWindowBrand, WithoutCatalogueTheAboutBoxShowsTheMaker) {
    WindowedProgram program;
    EXPECT_EQ(program.windows->AboutFrm.findChild<QLabel*>("Copyright")->text(),
              QString::fromUtf8(core::ui::TAboutFrm::kMakerNotice));
}

// The timer handler is called by hand, so the frames do not depend on the clock and each step can
// be checked by itself.
TEST(MainWindowCommands, HelpOpensTheContentsAndExitAnimatesEightFramesThenCloses) {
    WindowedProgram program;
    program.start();
    program.find<QToolButton>("HelpBtn")->click();
    EXPECT_EQ(program.help.topics, std::vector<int>{15});
    // F1 asks for the topic of the control at hand.
    EXPECT_EQ(core::ui::TMainFrm::helpContextOf(program.find<QListWidget>("FilesLst")), 11);
    // In an editable combo box the keyboard focus is on the inner line edit, so the topic has to
    // be found from there as well.
    EXPECT_EQ(core::ui::TMainFrm::helpContextOf(program.find<QComboBox>("KeysCmb")->lineEdit()), 8);
    EXPECT_EQ(core::ui::TMainFrm::helpContextOf(program.find<QPushButton>("EncryptBtn")), 15);

    auto& frm = program.windows->MainFrm;
    QTest::keyClick(&frm, Qt::Key_Escape);
    EXPECT_EQ(frm.exitStep(), 1);
    // A second quit during the animation starts it again.
    frm.ExitTmrTimer();
    frm.ExitTmrTimer();
    // After two ticks the animation has moved on; the new quit has to put it back to step 1, from
    // where the loop below counts all frames.
    program.find<QToolButton>("ExitBtn")->click();
    EXPECT_EQ(frm.exitStep(), 1);
    for (int frame = 0; frame < Pictures::kExitFrames; ++frame) {
        frm.ExitTmrTimer();
        // Each tick gives ExitBtn the picture of the next numbered button: frame 0 shows that of
        // Exit2Btn, frame 1 that of Exit3Btn, and so on.
        EXPECT_EQ(program.find<QToolButton>("ExitBtn")->icon().pixmap(Pictures::kGlyphSize).toImage(),
                  program.find<QToolButton>(("Exit" + std::to_string(frame + 2) + "Btn").c_str())
                      ->icon()
                      .pixmap(Pictures::kGlyphSize)
                      .toImage());
    }
    // The last frame is still shown in an open window; it takes one tick more to close it.
    EXPECT_TRUE(frm.isVisible());
    frm.ExitTmrTimer();
    EXPECT_FALSE(frm.isVisible());
}

TEST(MainWindowCommands, TheKeyListShowsAKeyAddedInTheBookWhenItCloses) {
    WindowedProgram program(withKeys());
    program.start();
    // The dialogs are nested, so each handler is registered before the click that opens its
    // dialog. The innermost one waits for the book to be in front again after NewKeyFrm has closed
    // and then confirms it.
    guitest::whenModal("KeysFrm", [](QWidget* book) {
        guitest::whenModal("NewKeyFrm", [](QWidget* dialog) {
            QTest::keyClicks(dialog->findChild<QLineEdit*>("KeyNameEdt"), "charlie");
            QTest::keyClicks(dialog->findChild<QLineEdit*>("KeyPassEdt"), "charlievalue");
            dialog->findChild<QPushButton*>("OKBtn")->click();
            guitest::whenModal("KeysFrm", [](QWidget* again) { again->findChild<QPushButton*>("OKBtn")->click(); });
        });
        book->findChild<QPushButton*>("AddBtn")->click();
    });
    program.find<QToolButton>("BookBtn")->click();
    auto* keysCmb = program.find<QComboBox>("KeysCmb");
    // CHARLIE has seven letters and so gets a single blank. The search finds it only if the main
    // window has read the keys again after the book closed.
    EXPECT_NE(keysCmb->findText(QStringLiteral("CHARLIE ")), -1);
    EXPECT_EQ(keysCmb->count(), 3);
}

}  // namespace
