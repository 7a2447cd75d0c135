// The progress window and login dialog of a command-line run on a display,
// the help pages behind the context numbers, the fatal-error box and the
// busy cursor around error boxes.

#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "library/include/korveld.h"
#include "platform/qt/HelpDesk.h"
#include "program/core/CommandLineRun.h"
#include "program/core/ui/FatalErrorBox.h"
#include "program/core/ui/QtFrontEnd.h"
#include "tests/gui/GuiHarness.h"

namespace {

using guitest::RecordingReporter;
using guitest::WindowedProgram;

// Lets a run go through to its end: a stop is reported at no point, whatever the run has armed.
class NoStop final : public core::StopRequest {
public:
    void arm() override {}
    bool requested() const override { return false; }
};

// Keeps what the progress window hands on to the terminal.
class TerminalRecord final : public core::CmdlineUi {
public:
    void showFile(std::string_view, std::size_t, std::size_t) override {}
    void setGauge(std::size_t, std::size_t) override {}
    // Gives no password, so a login in these tests can succeed only through the dialog of the
    // progress window.
    std::optional<platform::Secret> showLoginDialog() override { return std::nullopt; }
    void showError(std::string_view) override {}
    // The assignment copies the text, because the view need not outlive the call.
    void showUsage(std::string_view problem, std::string_view) override { usage = problem; }
    void runEnded(const core::RunSummary& summary) override { ended = summary; }

    std::string usage;
    // Empty until runEnded() arrives, which keeps a run that has not ended apart from one that
    // ended with a summary of zeros.
    std::optional<core::RunSummary> ended;
};

class ProgressWindow : public ::testing::Test {
protected:
    // The login dialog is borrowed from the windows of the program; the progress window is given
    // only its address.
    ProgressWindow() : frm(program.catalogue, program.boxes, &terminal) { frm.setLoginFrm(&program.windows->LoginFrm); }

    WindowedProgram program;
    TerminalRecord terminal;
    // Declared last because it is built from the two members above and points to them. It is
    // therefore also the first to be destroyed, while both still exist.
    core::ui::TCmdlineFrm frm;
};

TEST_F(ProgressWindow, ShowsTheFileAndTheGaugeUnderAnHourglass) {
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("Vantor Tessaro"));
    EXPECT_EQ(frm.cursor().shape(), Qt::WaitCursor);
    // The gauge counts two steps for each file, so the three files announced below make 6. The run
    // over two files further down ends at 4.
    frm.setGauge(0, 6);
    frm.showFile(program.file("minutes.doc"), 1, 3);
    frm.setGauge(1, 6);
    EXPECT_TRUE(frm.isVisible());
    // The window gets the whole path but shows only the file name.
    EXPECT_EQ(frm.findChild<QLabel*>("MessageLbl")->text(), QStringLiteral("minutes.doc"));
    auto* gauge = frm.findChild<QProgressBar*>("CryptGge");
    EXPECT_EQ(gauge->minimum(), 0);
    EXPECT_EQ(gauge->maximum(), 6);
    EXPECT_EQ(gauge->value(), 1);
    core::RunSummary summary;
    summary.files = 3;
    // The end of the run hides the window and also passes the summary on to the terminal, which
    // has its own account to give.
    frm.runEnded(summary);
    EXPECT_FALSE(frm.isVisible());
    ASSERT_TRUE(terminal.ended.has_value());
    EXPECT_EQ(terminal.ended->files, 3u);
}

TEST_F(ProgressWindow, TheLoginDialogHandsBackTheTypedPasswordInUpperCaseOrNothingOnCancel) {
    guitest::whenModal("LoginFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("PassEdt"), "sesame");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    // The call returns only when the dialog has been closed, so its handler has to be registered
    // beforehand.
    const std::optional<platform::Secret> typed = frm.showLoginDialog();
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->view(), "SESAME");
    // Taking a password checks nothing and shows no box.
    EXPECT_TRUE(program.boxes.boxes.empty());

    guitest::whenModal("LoginFrm", [](QWidget* dialog) { dialog->findChild<QPushButton*>("CancelBtn")->click(); });
    EXPECT_FALSE(frm.showLoginDialog().has_value());
    // A cancelled dialog must not keep any text for the next time it opens.
    EXPECT_TRUE(program.windows->LoginFrm.findChild<QLineEdit*>("PassEdt")->text().isEmpty());
}

TEST_F(ProgressWindow, ARunWithoutPasswordLogsInThroughTheDialogAndFillsTheGauge) {
    program.makeFile("one.txt", 100);
    program.makeFile("two.txt", 200);
    // Puts a key into the file before the run opens it. The assertions stop the test if that
    // fails, since the run below asks for this key by name.
    keys::KeyFile maker(program.keyFilePath, program.messages);
    ASSERT_TRUE(maker.verifyPassword("TIDEPOOL"));
    ASSERT_EQ(maker.appendKey("HARBOUR", "LIGHTS"), keys::AppendResult::Added);

    NoStop stop;
    core::CommandLineRun run(program.state, program.catalogue, program.reporter, program.login, program.workflow,
                             frm, stop);
    guitest::whenModal("LoginFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("PassEdt"), "tidepool");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    // Kept in a variable because the arguments are only views; a temporary string would be gone
    // before the run reads them. The run has to expand the pattern itself, as no shell is
    // involved.
    const std::string pattern = program.file("*.txt");
    const std::vector<std::string_view> arguments = {"/E", "/K=harbour", pattern};
    // The empty secret stands for a command line without a password and sends the run to the
    // dialog. The key name is given in small letters and still has to find HARBOUR.
    EXPECT_EQ(run.StartCmdLIne(arguments, platform::Secret()), core::ExitCode::kDone);
    // No method is named among the arguments, and mark 40 shows that Blowfish is then used.
    EXPECT_EQ(CHECKMARK(program.file("one.txt").c_str()), 40);
    EXPECT_EQ(CHECKMARK(program.file("two.txt").c_str()), 40);
    auto* gauge = frm.findChild<QProgressBar*>("CryptGge");
    EXPECT_EQ(gauge->maximum(), 4);
    EXPECT_EQ(gauge->value(), 4);
    EXPECT_TRUE(program.boxes.boxes.empty());
}

TEST_F(ProgressWindow, AWrongPasswordInTheDialogShowsTheBoxAndEndsTheRun) {
    program.makeFile("one.txt", 100);
    NoStop stop;
    core::CommandLineRun run(program.state, program.catalogue, program.reporter, program.login, program.workflow,
                             frm, stop);
    // Sends the messages of the program to the progress window, whose box is recorded in
    // program.boxes. The sink captures the fixture, so it must not be called after the test object
    // is gone.
    program.messages.setErrorSink([this](std::string_view text) { frm.showError(text); });
    guitest::whenModal("LoginFrm", [](QWidget* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>("PassEdt"), "guess");
        dialog->findChild<QPushButton*>("OKBtn")->click();
    });
    const std::string file = program.file("one.txt");
    const std::vector<std::string_view> arguments = {"/D", file};
    EXPECT_EQ(run.StartCmdLIne(arguments, platform::Secret()), core::ExitCode::kFailed);
    EXPECT_EQ(program.boxes.texts(RecordingReporter::Kind::Error), std::vector<QString>{"Wrong Password !"});
    // Opening for reading does not create the file, so a stream that is not good means that no
    // report was written.
    std::ifstream report(program.file("tessaro.rep"));
    EXPECT_FALSE(report.good()) << "nothing is reported before the login succeeds";
}

TEST(HelpPages, EveryContextTheWindowsUseHasItsOwnPage) {
    const QString contents = platform::qt::HelpBrowser::pageOf(platform::qt::HelpBrowser::kContentsTopic);
    EXPECT_TRUE(QFile::exists(contents));
    // Each number must lead to an existing page other than the contents. A number without a page,
    // such as 42 below, falls back to the contents, so that comparison is what uncovers a missing
    // entry.
    for (int context : {2, 3, 5, 6, 7, 8, 9, 11}) {
        const QString page = platform::qt::HelpBrowser::pageOf(context);
        EXPECT_TRUE(QFile::exists(page)) << context;
        EXPECT_NE(page, contents) << context;
    }
    EXPECT_EQ(platform::qt::HelpBrowser::pageOf(42), contents);
}

TEST(HelpPages, TheBrowserOpensTheTopicOfTheContextNumber) {
    platform::qt::HelpBrowser help;
    help.showTopic(nullptr, 3);
    QWidget* window = nullptr;
    // The help window is looked up by its object name among all top-level windows of the
    // application.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("HelpFrm")) window = top;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowTitle().endsWith(QStringLiteral("The key book")));
    EXPECT_TRUE(window->findChild<QTextBrowser*>("HelpTxt")->toPlainText().contains(QStringLiteral("Key already exist !")));
    // Closed here so that it does not stay open while later tests in the same process run.
    window->close();
}

TEST(FatalErrorBox, SaysWhyTheProgramEndsUnderItsOwnTitle) {
    RecordingReporter boxes;
    core::ui::showFatalErrorBox(boxes, "out of memory");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, RecordingReporter::Kind::Fatal);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Fatal error !!!"));
    // The reason may stand inside a longer text, so only its presence is checked, while the title
    // has to match exactly.
    EXPECT_TRUE(boxes.boxes[0].text.contains(QStringLiteral("out of memory")));
}

TEST(BusyCursor, AnErrorBoxInTheMiddleOfABusyStepGetsTheNormalCursor) {
    RecordingReporter boxes;
    core::ui::WindowPrompts prompts(boxes);
    // The busy state is an override cursor of the application. showError() has to lift it while
    // the box is up and put it back afterwards, because the step that was interrupted is still
    // going on.
    prompts.setBusy(true);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    prompts.showError("Encryption Error !");
    EXPECT_FALSE(boxes.busyCursorDuringLastBox);
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    prompts.setBusy(false);
    // Qt keeps override cursors on a stack. Finding none here shows that the error box put back no
    // more than it had taken away.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

}  // namespace

namespace {

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnvironment {
public:
    // A null value removes the variable. The old value is copied before the change, because the
    // pointer from getenv() may become invalid with the next setenv().
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Goes backwards because a name may have been set several times. If DISPLAY was :0 and was set
    // to :97 and then to garbage, the saved values are :0 and :97; restoring them in reverse ends
    // at :0.
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    // An empty optional means that the variable did not exist, which is not the same as an empty
    // value.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(DisplayProbe, ADisplayThatIsNamedButGoneCountsAsNone) {
    ScopedEnvironment environment;
    environment.set("QT_QPA_PLATFORM", nullptr);
    environment.set("WAYLAND_DISPLAY", nullptr);
    // One well-formed number with no server expected behind it, a name without a colon, a letter
    // after the number, a number too large for 32 bits, and an empty name.
    for (const char* display : {":97", "garbage", ":1x", ":123456789012", ""}) {
        environment.set("DISPLAY", display);
        EXPECT_FALSE(core::ui::displayAvailable()) << display;
    }
    environment.set("DISPLAY", nullptr);
    EXPECT_FALSE(core::ui::displayAvailable());
    // A platform chosen explicitly is taken as it stands.
    environment.set("QT_QPA_PLATFORM", "offscreen");
    EXPECT_TRUE(core::ui::displayAvailable());
}

// Tries the same socket by its full path and by its bare name. Before the socket exists the path
// alone must not count as a display.
TEST(DisplayProbe, AWaylandSocketThatTakesConnectionsIsADisplay) {
    ScopedEnvironment environment;
    environment.set("QT_QPA_PLATFORM", nullptr);
    environment.set("DISPLAY", nullptr);
    testsupport::TempDir dir;
    const std::string path = dir.file("wayland-0");
    environment.set("WAYLAND_DISPLAY", path.c_str());
    EXPECT_FALSE(core::ui::displayAvailable());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening is enough: the system completes a connection into the queue without an accept(),
    // so the probe can connect although nobody serves the socket.
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(core::ui::displayAvailable());
    // A name relative to the runtime directory.
    environment.set("XDG_RUNTIME_DIR", dir.path().c_str());
    // The bare name leads to the same socket only when it is joined to XDG_RUNTIME_DIR, which is
    // why that variable is set first.
    environment.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(core::ui::displayAvailable());
    ::close(fd);
}

}  // namespace
