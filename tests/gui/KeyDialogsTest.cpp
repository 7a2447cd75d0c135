// The key book, new-key, password and options dialogs driven through their
// controls, over a real key file in a private directory.

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/gui/GuiHarness.h"

namespace {

using guitest::Answer;
using guitest::ProgramOptions;
using guitest::RecordingReporter;
using guitest::WindowedProgram;

// Starts the whole program with two keys already in its file. The book's form belongs to
// program.windows and outlives its closing, so tests can look at its controls afterwards too.
class KeyBook : public ::testing::Test {
protected:
    KeyBook() : program(options()) { program.start(); }

    // Static because it runs in the constructor's initialiser list, before program exists.
    static ProgramOptions options() {
        ProgramOptions o;
        o.keys = {{"ALPHA", "ALPHAVALUE"}, {"BRAVO", "BRAVOVALUE"}};
        return o;
    }

    keys::ui::TKeysFrm& book() { return program.windows->KeysFrm; }
    QTableWidget* grid() { return book().findChild<QTableWidget*>("KeysGrd"); }

    // Reads the key file object and not the grid, so a test can tell a change that was merely
    // shown from one that was made.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const keys::KeyRecord& record : program.keyFile.records()) out.push_back(record.name);
        return out;
    }

    // Opens the book, runs `inside` on it and closes it with OK.
    void withBookOpen(const std::function<void(QWidget*)>& inside) {
        // Armed before exec(), which blocks. A failed ASSERT inside `inside` leaves just that
        // function, so OK is still clicked and exec() returns.
        guitest::whenModal("KeysFrm", [inside](QWidget* dialog) {
            inside(dialog);
            dialog->findChild<QPushButton*>("OKBtn")->click();
        });
        book().exec();
    }

    WindowedProgram program;
};

TEST_F(KeyBook, ListsEveryKeyAsStoredWithValuesMaskedUntilAskedFor) {
    withBookOpen([this](QWidget*) {
        ASSERT_EQ(grid()->rowCount(), 2);
        // Names are padded with blanks to 8 characters and values to 16: ALPHA gets three blanks,
        // and ALPHAVALUE, with ten letters, gets six.
        EXPECT_EQ(grid()->item(0, 0)->text(), QStringLiteral("ALPHA   "));
        EXPECT_EQ(grid()->item(1, 0)->text(), QStringLiteral("BRAVO   "));
        EXPECT_EQ(grid()->item(0, 1)->text(), QString::fromLatin1(keys::ui::TKeysFrm::kMaskedValue));
        book().findChild<QCheckBox*>("ShowValuesChk")->setChecked(true);
        EXPECT_EQ(grid()->item(0, 1)->text(), QStringLiteral("ALPHAVALUE      "));
        EXPECT_TRUE(book().findChild<QPushButton*>("DelBtn")->isEnabled());
    });
    // Closing forgets the values and masks them again.
    EXPECT_EQ(grid()->rowCount(), 0);
    EXPECT_FALSE(book().findChild<QCheckBox*>("ShowValuesChk")->isChecked());
}

TEST_F(KeyBook, AddsANewKeyAsTheLastRowInUpperCase) {
    withBookOpen([this](QWidget* dialog) {
        // A second wait is armed from within the first dialog, because the click on AddBtn below
        // does not return until NewKeyFrm has closed.
        guitest::whenModal("NewKeyFrm", [](QWidget* newKey) {
            QTest::keyClicks(newKey->findChild<QLineEdit*>("KeyNameEdt"), "cat");
            QTest::keyClicks(newKey->findChild<QLineEdit*>("KeyPassEdt"), "meow");
            // The field turns the letters into capitals while they are typed, before OK is
            // clicked.
            EXPECT_EQ(newKey->findChild<QLineEdit*>("KeyNameEdt")->text(), QStringLiteral("CAT"));
            newKey->findChild<QPushButton*>("OKBtn")->click();
        });
        dialog->findChild<QPushButton*>("AddBtn")->click();
        ASSERT_EQ(grid()->rowCount(), 3);
        EXPECT_EQ(grid()->item(2, 0)->text(), QStringLiteral("CAT     "));
        book().findChild<QCheckBox*>("ShowValuesChk")->setChecked(true);
        EXPECT_EQ(grid()->item(2, 1)->text(), QStringLiteral("MEOW            "));
    });
    EXPECT_EQ(names(), (std::vector<std::string>{"ALPHA   ", "BRAVO   ", "CAT     "}));
}

TEST_F(KeyBook, ADuplicateNameKeepsTheDialogOpenWithTheNameEmptiedAndTheValueKept) {
    withBookOpen([this](QWidget* dialog) {
        guitest::whenModal("NewKeyFrm", [this](QWidget* newKey) {
            auto* name = newKey->findChild<QLineEdit*>("KeyNameEdt");
            auto* value = newKey->findChild<QLineEdit*>("KeyPassEdt");
            // Typed in small letters, the name becomes ALPHA and so collides with the stored key.
            QTest::keyClicks(name, "alpha");
            QTest::keyClicks(value, "another");
            newKey->findChild<QPushButton*>("OKBtn")->click();
            // The recording reporter answers at once, so the message has come and gone when
            // click() returns and the dialog can be examined directly.
            EXPECT_TRUE(newKey->isVisible());
            EXPECT_TRUE(name->text().isEmpty());
            EXPECT_EQ(value->text(), QStringLiteral("ANOTHER"));
            EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Plain),
                      std::vector<QString>{QStringLiteral("Key already exist !")});
            // The refused OK left the dialog open; without this click the AddBtn click below would
            // never return and the test would hang.
            newKey->findChild<QPushButton*>("CancelBtn")->click();
        });
        dialog->findChild<QPushButton*>("AddBtn")->click();
    });
    EXPECT_EQ(names(), (std::vector<std::string>{"ALPHA   ", "BRAVO   "}));
    // Cancelling empties both fields for the next opening.
    EXPECT_TRUE(program.windows->NewKeyFrm.findChild<QLineEdit*>("KeyPassEdt")->text().isEmpty());
}

TEST_F(KeyBook, DeletingAsksFirstAndOnlyYesRemovesTheSelectedKey) {
    withBookOpen([this](QWidget* dialog) {
        auto* del = dialog->findChild<QPushButton*>("DelBtn");
        grid()->setCurrentCell(1, 0);
        // The answer has to be in place before the click, since the question is asked and answered
        // inside it. With an empty list the reporter answers No.
        program.boxes.answers = {Answer::No};
        del->click();
        EXPECT_EQ(grid()->rowCount(), 2);
        EXPECT_EQ(names().size(), 2u);

        grid()->setCurrentCell(1, 0);
        program.boxes.answers = {Answer::Yes};
        del->click();
        ASSERT_EQ(grid()->rowCount(), 1);
        EXPECT_EQ(grid()->item(0, 0)->text(), QStringLiteral("ALPHA   "));

        // No cell is selected here on purpose: after BRAVO has gone, the book itself must have
        // moved the selection to ALPHA for this click to delete it.
        program.boxes.answers = {Answer::Yes};
        del->click();
        EXPECT_EQ(grid()->rowCount(), 0);
        EXPECT_FALSE(del->isEnabled());
    });
    EXPECT_TRUE(names().empty());
    // Three questions for three clicks: the refused deletion asked as well, and so did the one
    // that emptied the book.
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Question),
              std::vector<QString>(3, QStringLiteral("Are You Sure ?")));
}

// Needs its own program, because the KeyBook fixture always starts with two keys. The names K0, K1
// and so on differ, so none is turned down as a duplicate while the file is filled.
TEST(KeyBookCapacity, AFullBookOffersNoAdd) {
    ProgramOptions options;
    for (int i = 0; i < keys::KeyFile::kCapacity; ++i) options.keys.emplace_back("K" + std::to_string(i), "VALUE");
    WindowedProgram program(options);
    program.start();
    guitest::whenModal("KeysFrm", [](QWidget* dialog) {
        EXPECT_EQ(dialog->findChild<QTableWidget*>("KeysGrd")->rowCount(), keys::KeyFile::kCapacity);
        EXPECT_FALSE(dialog->findChild<QPushButton*>("AddBtn")->isEnabled());
        EXPECT_TRUE(dialog->findChild<QPushButton*>("DelBtn")->isEnabled());
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    program.windows->KeysFrm.exec();
}

// One row of input for the new-key fields; the label becomes part of the test's name.
struct NewKeyCase {
    const char* label;
    const char* name;
    const char* value;
    bool enabled;
};

class NewKeyOk : public ::testing::TestWithParam<NewKeyCase> {};

// The dialog is neither shown nor executed: key clicks are sent straight to its fields, and OK is
// re-evaluated as they change.
TEST_P(NewKeyOk, IsEnabledOnlyForANameAndAValueOfFourCharacters) {
    WindowedProgram program;
    auto& dialog = program.windows->NewKeyFrm;
    auto* ok = dialog.findChild<QPushButton*>("OKBtn");
    // Checked before typing, so that an enabled button later is known to come from the input.
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(dialog.findChild<QLineEdit*>("KeyNameEdt"), GetParam().name);
    QTest::keyClicks(dialog.findChild<QLineEdit*>("KeyPassEdt"), GetParam().value);
    EXPECT_EQ(ok->isEnabled(), GetParam().enabled);
}

// GoogleTest accepts letters, digits and underscores in these names and wants them unique, so the
// labels must keep to that.
std::string newKeyOkName(const testing::TestParamInfo<NewKeyOk::ParamType>& info) {
    return std::string(info.param.label);
}

// abc and abcd stand on either side of the four-character limit. @ab comes with a value that is
// long enough, so it is the name that is refused. The last case types more than the fields hold,
// and the shortened text still counts.
INSTANTIATE_TEST_SUITE_P(Fields, NewKeyOk,
                         ::testing::Values(NewKeyCase{"ValueOfThree", "ab", "abc", false},
                                           NewKeyCase{"ValueOfFour", "ab", "abcd", true},
                                           NewKeyCase{"MonitorName", "@ab", "abcdefgh", false},
                                           NewKeyCase{"NoName", "", "abcdefgh", false},
                                           NewKeyCase{"LongestBoth", "abcdefghij", "abcdefghijklmnopqr", true}),
                         newKeyOkName);

TEST(NewKeyFields, KeepTheirLimitsAndHideTheValueUntilAskedFor) {
    WindowedProgram program;
    auto& dialog = program.windows->NewKeyFrm;
    auto* name = dialog.findChild<QLineEdit*>("KeyNameEdt");
    auto* value = dialog.findChild<QLineEdit*>("KeyPassEdt");
    // Ten characters are typed into a field that keeps eight, and then eighteen into one that
    // keeps sixteen; the surplus is dropped from the end.
    QTest::keyClicks(name, "abcdefghij");
    QTest::keyClicks(value, "abcdefghijklmnopqr");
    EXPECT_EQ(name->text(), QStringLiteral("ABCDEFGH"));
    EXPECT_EQ(value->text(), QStringLiteral("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(value->echoMode(), QLineEdit::Password);
    dialog.findChild<QCheckBox*>("ShowValueChk")->setChecked(true);
    EXPECT_EQ(value->echoMode(), QLineEdit::Normal);
}

struct PasswordCase {
    const char* label;
    const char* oldPassword;
    const char* newPassword;
    const char* confirmation;
    bool enabled;
};

class PasswordOk : public ::testing::TestWithParam<PasswordCase> {};

// The button judges the three fields against one another and not against the key file: AllGood
// types an old password that is not the file's and still enables OK. The file is consulted when OK
// is clicked.
TEST_P(PasswordOk, IsEnabledOnlyForANewConfirmedPasswordThatDiffersFromTheOld) {
    ProgramOptions options;
    // Differs from the factory password, under which the dialog can fill in the old password
    // itself and lock that field, as the PasswordChange tests show.
    options.keyFilePassword = "SESAME";
    WindowedProgram program(options);
    auto& dialog = program.windows->UserPassFrm;
    // show() returns at once, unlike exec(), so the test can type without whenModal. The dialog
    // then has to be closed by hand, which reject() does at the end.
    dialog.show();
    auto* ok = dialog.findChild<QPushButton*>("OKBtn");
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(dialog.findChild<QLineEdit*>("OldPassEdt"), GetParam().oldPassword);
    QTest::keyClicks(dialog.findChild<QLineEdit*>("NewPassEdt"), GetParam().newPassword);
    QTest::keyClicks(dialog.findChild<QLineEdit*>("ConfirmEdt"), GetParam().confirmation);
    EXPECT_EQ(ok->isEnabled(), GetParam().enabled);
    dialog.reject();
}

std::string passwordOkName(const testing::TestParamInfo<PasswordOk::ParamType>& info) {
    return std::string(info.param.label);
}

// Old and new are compared without regard to case: same and SAME count as equal. In NoNew the new
// password and its confirmation agree, but both are empty, which is not enough.
INSTANTIATE_TEST_SUITE_P(Fields, PasswordOk,
                         ::testing::Values(PasswordCase{"AllGood", "old", "new", "new", true},
                                           PasswordCase{"NewEqualsOld", "same", "same", "same", false},
                                           PasswordCase{"NewEqualsOldInOtherCase", "same", "SAME", "same", false},
                                           PasswordCase{"ConfirmationDiffers", "old", "new", "neu", false},
                                           PasswordCase{"NoOld", "", "new", "new", false},
                                           PasswordCase{"NoNew", "old", "", "", false}),
                         passwordOkName);

TEST(PasswordChange, TwiceInOneRunTheSecondAsksForTheFirstNewPassword) {
    WindowedProgram program;
    program.start();
    ASSERT_TRUE(program.login.factoryLogin());
    // Changes the password once through the menu handler and returns when the dialog has closed.
    // With expectFactory the old password must already be filled in and locked, so oldPassword is
    // not used and may be null.
    auto change = [&](const char* oldPassword, const char* newPassword, bool expectFactory) {
        guitest::whenModal("UserPassFrm", [=](QWidget* dialog) {
            auto* old = dialog->findChild<QLineEdit*>("OldPassEdt");
            EXPECT_EQ(!old->isEnabled(), expectFactory);
            if (expectFactory) EXPECT_EQ(old->text(), QStringLiteral("TIDEPOOL"));
            else QTest::keyClicks(old, oldPassword);
            QTest::keyClicks(dialog->findChild<QLineEdit*>("NewPassEdt"), newPassword);
            QTest::keyClicks(dialog->findChild<QLineEdit*>("ConfirmEdt"), newPassword);
            dialog->findChild<QPushButton*>("OKBtn")->click();
        });
        program.windows->MainFrm.PasswordMnuClick();
    };
    change(nullptr, "first", true);
    // The first change ends the factory login, which is why the second call expects an open field
    // and types the old password.
    EXPECT_FALSE(program.login.factoryLogin());
    change("first", "second", false);
    EXPECT_TRUE(program.boxes.boxes.empty());

    // A new object on the same path shows what was stored in the file, whatever the running
    // program still remembers.
    keys::KeyFile reread(program.keyFilePath, program.messages);
    EXPECT_FALSE(reread.verifyPassword("FIRST"));
    EXPECT_TRUE(reread.verifyPassword("second"));
    // The fields are emptied whenever the dialog closes.
    EXPECT_TRUE(program.windows->UserPassFrm.findChild<QLineEdit*>("NewPassEdt")->text().isEmpty());
}

TEST(PasswordChange, AWrongOldPasswordIsRefusedAndChangesNothing) {
    ProgramOptions options;
    options.keyFilePassword = "SESAME";
    WindowedProgram program(options);
    // Logs in directly rather than through start(), so the main window is not shown and the dialog
    // is executed on its own below.
    ASSERT_TRUE(program.login.okBtnClick("SESAME", keys::Login::Sender::None));
    guitest::whenModal("UserPassFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("OldPassEdt"), "guess");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("NewPassEdt"), "new");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("ConfirmEdt"), "new");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    // OK was clicked, but the wrong old password closes the dialog as if it had been cancelled,
    // and exec() reports that.
    EXPECT_EQ(program.windows->UserPassFrm.exec(), QDialog::Rejected);
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error), std::vector<QString>{"Wrong Password !"});
    keys::KeyFile reread(program.keyFilePath, program.messages);
    EXPECT_TRUE(reread.verifyPassword("SESAME"));
}

TEST(PasswordChange, AKeyFileThatCannotBeRewrittenKeepsTheOldPasswordAndSaysSo) {
    WindowedProgram program;
    program.start();
    // No write permission in the mode counts as read-only, also for root.
    ASSERT_EQ(::chmod(program.keyFilePath.c_str(), 0400), 0);
    // The old password is not typed: after the factory login the dialog has it filled in already.
    guitest::whenModal("UserPassFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("NewPassEdt"), "new");
        QTest::keyClicks(dialog->findChild<QLineEdit*>("ConfirmEdt"), "new");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    EXPECT_EQ(program.windows->UserPassFrm.exec(), QDialog::Rejected);
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error),
              std::vector<QString>{QString::fromLatin1(keys::ui::TUserPassFrm::kNotChangedText.data())});
    // The program must not act as if the change had worked: its login state has to keep matching
    // the password still in the file.
    EXPECT_TRUE(program.login.factoryLogin());
    keys::KeyFile reread(program.keyFilePath, program.messages);
    EXPECT_TRUE(reread.verifyPassword("TIDEPOOL"));
}

TEST_F(KeyBook, AKeyFileThatCannotBeWrittenAddsNothingAndSaysSo) {
    // The fixture has already started the program and written both keys, so the lost write
    // permission affects just the key added below.
    ASSERT_EQ(::chmod(program.keyFilePath.c_str(), 0400), 0);
    withBookOpen([this](QWidget* dialog) {
        guitest::whenModal("NewKeyFrm", [](QWidget* newKey) {
            QTest::keyClicks(newKey->findChild<QLineEdit*>("KeyNameEdt"), "cat");
            QTest::keyClicks(newKey->findChild<QLineEdit*>("KeyPassEdt"), "meow");
            // Unlike a duplicate name, a failed write closes the dialog on OK. Nothing here clicks
            // Cancel, so otherwise the AddBtn click could not return.
            newKey->findChild<QPushButton*>("OKBtn")->click();
        });
        dialog->findChild<QPushButton*>("AddBtn")->click();
        EXPECT_EQ(grid()->rowCount(), 2);
    });
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error),
              std::vector<QString>{QString::fromLatin1(keys::ui::TNewKeyFrm::kNotAddedText)});
}

class Options : public ::testing::Test {
protected:
    Options() { program.start(); }

    // Unlike withBookOpen, this does not close the dialog: `inside` has to click OK or Cancel
    // itself, or ToolsBtnClick() never returns.
    void runDialog(const std::function<void(QWidget*)>& inside) {
        guitest::whenModal("OptionsFrm", inside);
        program.windows->MainFrm.ToolsBtnClick();
    }

    WindowedProgram program;
};

TEST_F(Options, AFreshStartShowsTheDefaultsUnderTheirCatalogueNames) {
    runDialog([](QWidget* dialog) {
        auto* makeDec = dialog->findChild<QCheckBox*>("MakeDecChk");
        auto* warn = dialog->findChild<QCheckBox*>("WarnChk");
        auto* wipe = dialog->findChild<QCheckBox*>("WipeChk");
        // These boxes show fields of ProgramState under other names: MakeDecChk stands for
        // KeepPlainBackup, WarnChk for VerifyToggle and WipeChk for WipeBackup, as the next test
        // shows.
        EXPECT_FALSE(makeDec->isChecked());
        EXPECT_TRUE(warn->isChecked());
        EXPECT_TRUE(wipe->isChecked());
        EXPECT_EQ(makeDec->text(), QStringLiteral("Enc Backup"));
        EXPECT_EQ(warn->text(), QStringLiteral("Warning"));
        EXPECT_EQ(wipe->text(), QStringLiteral("Wipe Backup"));
        dialog->findChild<QPushButton*>("CancelBtn")->click();
    });
}

TEST_F(Options, CancelLeavesTheOptionsAndOkStoresThem) {
    runDialog([](QWidget* dialog) {
        dialog->findChild<QCheckBox*>("MakeDecChk")->setChecked(true);
        dialog->findChild<QCheckBox*>("WipeChk")->setChecked(false);
        dialog->findChild<QPushButton*>("CancelBtn")->click();
    });
    // Both boxes were moved away from their defaults before Cancel, so a dialog that wrote
    // straight into the state would fail here.
    EXPECT_FALSE(program.state.KeepPlainBackup);
    EXPECT_TRUE(program.state.WipeBackup);
    runDialog([](QWidget* dialog) {
        // The next showing starts again from the stored options.
        EXPECT_FALSE(dialog->findChild<QCheckBox*>("MakeDecChk")->isChecked());
        dialog->findChild<QCheckBox*>("MakeDecChk")->setChecked(true);
        dialog->findChild<QCheckBox*>("WarnChk")->setChecked(false);
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    EXPECT_TRUE(program.state.KeepPlainBackup);
    EXPECT_FALSE(program.state.VerifyToggle);
    // The second showing did not touch WipeChk, so the value cleared in the cancelled one must not
    // come back with this OK.
    EXPECT_TRUE(program.state.WipeBackup);
}

TEST_F(Options, HelpOpensTheOptionsTopic) {
    runDialog([](QWidget* dialog) {
        // Help leaves the options open, and the recording help desk just notes the topic, so
        // Cancel is still needed to end the dialog.
        dialog->findChild<QPushButton*>("HelpBtn")->click();
        dialog->findChild<QPushButton*>("CancelBtn")->click();
    });
    EXPECT_EQ(program.help.topics, std::vector<int>{keys::ui::TOptionsFrm::kHelpContext});
}

}  // namespace
