#include "program/core/ui/QtFrontEnd.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/MountMarkerSignal.h"
#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/core/BookKeys.h"
#include "program/core/ExitCode.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramMessages.h"
#include "program/core/ProgramSession.h"
#include "program/core/ProgramState.h"
#include "program/core/ui/FatalErrorBox.h"
#include "program/core/ui/ProgramWindows.h"
#include "program/core/ui/TCmdlineFrm.h"
#include "program/core/ui/WindowPrompts.h"
#include "program/keys/KeyFileLocation.h"
#include "program/keys/ui/TLoginFrm.h"

namespace core::ui {

namespace {

bool setInEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void nameApplication() {
    QApplication::setApplicationName(QStringLiteral("Tessaro"));
    QApplication::setApplicationVersion(QStringLiteral("2.0"));
}

// A command-line run's windows: the application object, the progress window
// and the login dialog, owned together.
class DisplayCmdlineUi final : public CmdlineUi {
public:
    DisplayCmdlineUi(int& argc, char** argv, const MessageCatalogue& catalogue, keys::Login& login,
                     keys::KeyMessages& messages, CmdlineUi& terminal)
        : m_app(argc, argv), m_frm(catalogue, m_boxes, &terminal), m_loginFrm(login, messages) {
        nameApplication();
        m_frm.setLoginFrm(&m_loginFrm);
    }

    void showFile(std::string_view path, std::size_t number, std::size_t count) override {
        m_frm.showFile(path, number, count);
    }
    void setGauge(std::size_t position, std::size_t maximum) override { m_frm.setGauge(position, maximum); }
    std::optional<platform::Secret> showLoginDialog() override { return m_frm.showLoginDialog(); }
    void showError(std::string_view text) override { m_frm.showError(text); }
    void showUsage(std::string_view problem, std::string_view usage) override { m_frm.showUsage(problem, usage); }
    void runEnded(const RunSummary& summary) override { m_frm.runEnded(summary); }

private:
    QApplication m_app;
    platform::qt::MessageBoxReporter m_boxes;
    TCmdlineFrm m_frm;
    keys::ui::TLoginFrm m_loginFrm;
};

}  // namespace

bool displayAvailable() {
    return setInEnvironment("DISPLAY") || setInEnvironment("WAYLAND_DISPLAY") || setInEnvironment("QT_QPA_PLATFORM");
}

int runWindowedProgram(int& argc, char** argv, const MessageCatalogue& catalogue) {
    if (!displayAvailable()) {
        std::fprintf(stderr,
                     "tessaro: no display to open the window on (DISPLAY is not set); "
                     "give arguments for a command-line run\n");
        return toInt(ExitCode::kUnusableArguments);
    }
    QApplication app(argc, argv);
    nameApplication();

    platform::qt::MessageBoxReporter boxes;
    const FatalErrorBoxScope fatalErrorBox(boxes);
    platform::qt::HelpBrowser help;
    WindowPrompts prompts(boxes);
    MessageReporter reporter(&prompts);
    ProgramMessages messages(catalogue, reporter);
    messages.setErrorSink([&prompts](std::string_view text) { prompts.showError(text); });

    platform::linux_backing::MonitorAreaFile monitorLink(platform::linux_backing::monitorAreaPath());
    keys::MonitorInterface monitor(monitorLink);
    keys::KeyFile keyFile({}, messages, &monitor);
    keys::Login login(keyFile, messages);
    const std::string factoryPassword = keys::Login::factoryPassword();

    ProgramState state;
    platform::linux_backing::MountMarkerSignal driverSignal;
    const ProgramSession session(driverSignal, &monitor, keyFile, state, [](bool monitorPresent) {
        return keys::KeyFileLocation::resolve(monitorPresent, keys::KeyFileLocation::programDirectory());
    });
    BookKeys bookKeys(keyFile);
    FileWorkflow workflow(state, catalogue, reporter, bookKeys, &prompts);

    ProgramWindows windows(ProgramWindowParts{
        MainFrmParts{state, catalogue, reporter, workflow, keyFile, login, &monitor, boxes, help, factoryPassword},
        messages});
    prompts.setMainWindow(&windows.MainFrm);

    windows.MainFrm.show();
    return app.exec() == 0 ? toInt(ExitCode::kDone) : toInt(ExitCode::kFailed);
}

std::unique_ptr<CmdlineUi> makeDisplayCmdlineUi(int& argc, char** argv, const MessageCatalogue& catalogue,
                                                keys::Login& login, keys::KeyMessages& messages,
                                                CmdlineUi& terminal) {
    if (!displayAvailable() || ::isatty(STDIN_FILENO) != 0 || ::isatty(STDERR_FILENO) != 0) return nullptr;
    return std::make_unique<DisplayCmdlineUi>(argc, argv, catalogue, login, messages, terminal);
}

}  // namespace core::ui
