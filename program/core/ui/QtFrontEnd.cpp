/*
 * Finds out whether a display can be used and starts the Qt side of the program on it. The probe
 * connects to the display's socket itself, because constructing QApplication on a dead display
 * would end the process. The windowed program builds its messages, key file, workflow and windows
 * as locals in order of dependence, runs recovery before the windows exist, and then stays in the
 * event loop. A command-line run instead gets one object that owns the application and its two
 * windows.
 */
#include "program/core/ui/QtFrontEnd.h"

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/MountMarkerSignal.h"
#include "ProjectVersion.h"
#include "platform/qt/ByteText.h"
#include "platform/qt/HelpDesk.h"
#include "platform/qt/ProgramIcon.h"
#include "platform/qt/Reporter.h"
#include "program/core/BookKeys.h"
#include "program/core/ExitCode.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramMessages.h"
#include "program/core/ProgramSession.h"
#include "program/core/ProgramState.h"
#include "program/core/Recovery.h"
#include "program/core/linux/PosixChangeJournal.h"
#include "program/core/linux/PosixRecovery.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "program/core/ui/FatalErrorBox.h"
#include "program/core/ui/ProgramWindows.h"
#include "program/core/ui/TCmdlineFrm.h"
#include "program/core/ui/WindowPrompts.h"
#include "program/keys/KeyFileLocation.h"
#include "program/keys/ui/TLoginFrm.h"

namespace core::ui {

namespace {

// A variable that is set but empty counts as not set.
bool setInEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether a Unix-domain socket at `path` (in the abstract namespace when
// `abstract`) takes a connection.
bool acceptsConnection(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte. The zeroed address already holds it, so the name
    // is copied in from index 1.
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves room for a closing zero byte: with Linux's 108-byte field, a file path may have 107
    // bytes and an abstract name 106.
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length must be exact, since trailing zeros would count as part of an abstract name. For
    // "/tmp/.X11-unix/X0" (17 bytes) it is 2 + 1 + 17 = 20.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return connected;
}

// Whether the X server of `display` ("[host]:number[.screen]") takes a
// connection: its local socket, or TCP port 6000 + number on the host, with
// a short timeout.
bool x11DisplayAnswers(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    // The dot is searched from the colon on, so dots in the host name do no harm: "localhost:10.0"
    // gives "10". Without a screen part, substr stops at the end of the string.
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    // Four digits at most keep std::stoi from throwing and the port at 15999 or below.
    if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + number;
        return acceptsConnection(socket, true) || acceptsConnection(socket, false);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    for (const addrinfo* a = found; a != nullptr && !answered; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the wait is bounded by the poll below
        // instead of the system's long connection timeout.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // A socket also becomes writable when its connection fails, so SO_ERROR has to confirm
            // success. The limit of 1000 ms holds for each address tried, not for the whole list.
            answered = ::poll(&waiting, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                       error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answered;
}

// Both callers have constructed the QApplication by now; Qt needs it before pixmaps for an icon
// can be made.
void nameApplication() {
    QApplication::setApplicationName(QStringLiteral("Tessaro"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARO_VERSION));
    // The desktop entry is tessaro.desktop; its icon is the windows' icon.
    QApplication::setDesktopFileName(QStringLiteral("tessaro"));
    QApplication::setWindowIcon(platform::qt::programIcon());
}

// A command-line run's windows: the application object, the progress window
// and the login dialog, owned together.
class DisplayCmdlineUi final : public CmdlineUi {
public:
    // QApplication keeps references to argc and argv, so both must stay valid as long as this
    // object lives.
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
    // Declared first because no widget may be created before the application object; being first,
    // it is also destroyed last, after both windows.
    QApplication m_app;
    platform::qt::MessageBoxReporter m_boxes;
    TCmdlineFrm m_frm;
    keys::ui::TLoginFrm m_loginFrm;
};

}  // namespace

bool displayAvailable() {
    // An explicitly chosen platform is taken at its word, without any connection attempt.
    if (setInEnvironment("QT_QPA_PLATFORM")) return true;
    if (setInEnvironment("WAYLAND_DISPLAY")) {
        std::string socket = std::getenv("WAYLAND_DISPLAY");
        // An absolute path is used as it stands; a plain name such as "wayland-0" is looked up in
        // the runtime directory.
        if (socket.front() != '/') {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            socket = std::string(runtime != nullptr ? runtime : "") + "/" + socket;
        }
        // A Wayland socket that does not answer is no final no: the X11 display is still tried.
        if (acceptsConnection(socket, false)) return true;
    }
    return setInEnvironment("DISPLAY") && x11DisplayAnswers(std::getenv("DISPLAY"));
}

int runWindowedProgram(int& argc, char** argv, const MessageCatalogue& catalogue) {
    if (!displayAvailable()) {
        std::fprintf(stderr,
                     "tessaro: no display to open the window on (DISPLAY is not set, or its X server does "
                     "not answer); give arguments for a command-line run\n");
        return toInt(ExitCode::kUnusableArguments);
    }
    QApplication app(argc, argv);
    nameApplication();

    platform::qt::MessageBoxReporter boxes;
    // Declared after the reporter it uses, so the terminate handler is taken back before the
    // reporter is destroyed.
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
    PosixWorkflowFiles files;
    FileWorkflow workflow(state, catalogue, reporter, bookKeys, files, &prompts);
    // What an earlier run left half done is put back before any window
    // shows a file; one box then says what was restored.
    const PosixChangeJournal journal(PosixChangeJournal::defaultDirectory());
    workflow.setJournal(&journal);
    PosixRecovery recovery(journal);
    const std::string recovered = recoveryBoxText(recovery.recover(), catalogue);

    ProgramWindows windows(ProgramWindowParts{
        MainFrmParts{state, catalogue, reporter, workflow, keyFile, login, &monitor, boxes, help, factoryPassword},
        messages});
    // The prompts are needed by the reporter and the workflow before any window exists, so they
    // learn of the main window only here.
    prompts.setMainWindow(&windows.MainFrm);

    windows.MainFrm.show();
    // The zero timer fires once the event loop runs, so the box opens over a main window already
    // shown. The lambda refers to locals here, which live until exec() has returned.
    if (!recovered.empty())
        QTimer::singleShot(0, &windows.MainFrm,
                           [&] { boxes.plain(&windows.MainFrm, platform::qt::fromBytes(recovered)); });
    return app.exec() == 0 ? toInt(ExitCode::kDone) : toInt(ExitCode::kFailed);
}

std::unique_ptr<CmdlineUi> makeDisplayCmdlineUi(int& argc, char** argv, const MessageCatalogue& catalogue,
                                                keys::Login& login, keys::KeyMessages& messages,
                                                CmdlineUi& terminal) {
    // One terminal on standard input or standard error is enough to decline; only with neither is
    // the display used.
    if (!displayAvailable() || ::isatty(STDIN_FILENO) != 0 || ::isatty(STDERR_FILENO) != 0) return nullptr;
    return std::make_unique<DisplayCmdlineUi>(argc, argv, catalogue, login, messages, terminal);
}

}  // namespace core::ui
