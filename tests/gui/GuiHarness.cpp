/*
 * Prepares the process for window tests and builds a whole program around a temporary directory,
 * so that tests can drive its real widgets. A global environment starts an X server if asked, sets
 * the variables Qt reads and then makes the application object; at the end it undoes this in
 * reverse. WindowedProgram prepares the key file and monitor before the session and windows that
 * use them, and its start() shows the main window and waits for activation. Modal dialogs block
 * their caller, so whenModal is armed beforehand and acts from a timer inside the dialog's own
 * event loop.
 */
#include "tests/gui/GuiHarness.h"

#include <QTest>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/MonitorAreaFormat.h"
#include "tests/support/TempDir.h"

namespace guitest {

namespace {

namespace area = platform::monitor_area;
// callTgd hands out this address and mapRealPtr takes it back: the monitor area begins kOffset
// bytes into m_segment.
constexpr std::uint16_t kSegment = 0x9F00;
constexpr std::uint16_t kOffset = 0x0100;

// One application object for the whole test program, made before the first
// test and kept to its end, as Qt wants.
std::string g_display;
// Stays -1 while no server runs. TearDown tests for a positive value first, because kill() with -1
// signals every process it may reach.
pid_t g_server = -1;

// Starts Xvfb on a display number it picks itself and waits until it takes
// connections; empty when it cannot. Without -noreset an X server resets
// each time its last client goes, and a client connecting meanwhile finds
// no server.
std::string startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end has to be closed before reading: if Xvfb cannot be run, the child
    // exits, the last writer is gone and read() returns 0 instead of blocking for ever.
    std::string number;
    char c = 0;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // Covers a failed fork as well as a child that wrote no number; the child is reaped so that no
    // zombie stays.
    if (number.empty()) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return {};
    }
    g_server = pid;
    return ":" + number;
}

class QtEnvironment final : public ::testing::Environment {
public:
    // The variables must be set before the QApplication is made, since its constructor picks the
    // platform plugin.
    void SetUp() override {
        const char* wanted = std::getenv("TESSARO_TEST_XVFB");
        if (wanted != nullptr && std::string_view(wanted) == "1") {
            g_display = startXvfb();
            if (!g_display.empty()) {
                ::setenv("DISPLAY", g_display.c_str(), 1);
                ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            } else {
                ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            }
        }
        // Without a runtime directory Qt makes /tmp/runtime-USER and leaves
        // it there; the suite's own goes with the run.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') {
            m_runtime.emplace();
            ::setenv("XDG_RUNTIME_DIR", m_runtime->path().c_str(), 1);
        }
        // QApplication keeps references to argc and argv, so they must outlive it; hence static.
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tessaro"));
    }
    void TearDown() override {
        // The application closes its display connection before the server it talks to is stopped,
        // and the runtime directory goes last.
        m_app.reset();
        if (g_server > 0) {
            ::kill(g_server, SIGTERM);
            ::waitpid(g_server, nullptr, 0);
            g_server = -1;
        }
        if (m_runtime) {
            ::unsetenv("XDG_RUNTIME_DIR");
            m_runtime.reset();
        }
    }

private:
    std::unique_ptr<QApplication> m_app;
    std::optional<testsupport::TempDir> m_runtime;
};

// The initialiser registers the environment before main() runs. GoogleTest takes ownership and
// deletes it, so nothing here does.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool onRealDisplay() { return !g_display.empty(); }
const std::string& realDisplay() { return g_display; }

std::vector<QString> RecordingReporter::texts(Kind kind) const {
    std::vector<QString> out;
    for (const Box& box : boxes)
        if (box.kind == kind) out.push_back(box.text);
    return out;
}

MemoryMonitorLink::MemoryMonitorLink(bool privileged, std::uint8_t group, std::uint16_t keyWord)
    : m_segment(area::kSegmentSize, 0) {
    std::uint8_t* data = m_segment.data() + kOffset;
    area::writeWord(data + area::kKeyWordOffset, keyWord);
    data[area::kGroupValidOffset] = area::kGroupValidBit;
    data[area::kGroupOffset] = group;
    data[area::kFlagsOffset] = privileged ? area::kPrivilegeBit : 0;
}

// A request with another ax leaves the registers as they were, yet the call still reports success.
bool MemoryMonitorLink::callTgd(platform::RegisterRecord& regs) {
    if (regs.ax == area::kRequestAx) {
        regs.ax = area::kAnswerAx;
        regs.es = kSegment;
        regs.di = kOffset;
    }
    return true;
}

std::uint8_t* MemoryMonitorLink::mapRealPtr(std::uint16_t segment, std::uint16_t offset) {
    return segment == kSegment ? m_segment.data() + offset : nullptr;
}

void MemoryMonitorLink::setGroup(std::uint8_t group) { m_segment[kOffset + area::kGroupOffset] = group; }

// Members are initialised in the order the class declares them, not in this list's order: dir
// comes before the paths made from it, and both reporters before the reference that picks one.
WindowedProgram::WindowedProgram(ProgramOptions options)
    : keyFilePath(dir.file("KEYS.DAT")),
      shownBoxes(options.realBoxes ? static_cast<platform::qt::Reporter&>(realBoxes) : boxes),
      shownHelp(options.realHelp ? static_cast<platform::qt::HelpDesk&>(realHelp) : help),
      reporter(&prompts, dir.file("tessaro.rep")),
      keyFile(keyFilePath, messages, nullptr),
      workflow(state, catalogue, reporter, bookKeys, files, &prompts, options.cipher) {
    catalogue.loadText(options.catalogue);
    messages.setErrorSink([this](std::string_view text) { prompts.showError(text); });
    // A separate KeyFile writes the starting keys, so the program's own keyFile is not unlocked
    // here. Without a password no file is made and options.keys is ignored.
    if (options.keyFilePassword) {
        EXPECT_EQ(keys::createKeyFile(keyFilePath, *options.keyFilePassword), keys::CreateResult::Created);
        keys::KeyFile maker(keyFilePath, messages);
        EXPECT_TRUE(maker.verifyPassword(*options.keyFilePassword));
        for (const auto& [name, value] : options.keys)
            EXPECT_EQ(maker.appendKey(name, value), keys::AppendResult::Added);
    }
    if (options.monitor) {
        link = std::make_unique<MemoryMonitorLink>(options.monitor->privileged, options.monitor->group,
                                                   options.monitor->keyWord);
        monitor = std::make_unique<keys::MonitorInterface>(*link);
    }
    session = std::make_unique<core::ProgramSession>(driver, monitor.get(), keyFile, state,
                                                     [this](bool) { return keyFilePath; });
    windows = std::make_unique<core::ui::ProgramWindows>(core::ui::ProgramWindowParts{
        core::ui::MainFrmParts{state, catalogue, reporter, workflow, keyFile, login, monitor.get(), shownBoxes, shownHelp,
                               std::string(keys::Login::kDefaultFactoryPassword)},
        messages});
    prompts.setMainWindow(&windows->MainFrm);
    windows->MainFrm.setDirectory(dir.path().string());
}

// The windows and then the session go while the parts they refer to still exist. Left to member
// order, workflow, files and bookKeys would go before the session.
WindowedProgram::~WindowedProgram() {
    windows.reset();
    session.reset();
}

void WindowedProgram::start() {
    windows->MainFrm.show();
    EXPECT_TRUE(waitUntil([this] { return windows->MainFrm.activated(); }));
    settle();
}

std::string WindowedProgram::makeFile(const std::string& name, std::size_t size, char fill) const {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
    return path;
}

// Call this before the step that opens the dialog, since that step does not return until the
// dialog closes.
void whenModal(const char* name, std::function<void(QWidget* dialog)> action) {
    auto* timer = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    timer->setInterval(10);
    const QString wanted = QString::fromLatin1(name);
    QObject::connect(timer, &QTimer::timeout, [timer, started, wanted, action = std::move(action)] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog != nullptr && dialog->objectName() == wanted && dialog->isVisible()) {
            // Stopped before the action runs: an action that opens another dialog enters a nested
            // loop, where a running timer would fire again and repeat it.
            timer->stop();
            // A direct delete would destroy the lambda that is still running.
            timer->deleteLater();
            action(dialog);
        } else if (started->elapsed() > 5000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "the dialog " << wanted.toStdString() << " did not open";
        }
    });
    timer->start();
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        // Checked after the condition, so a condition that already holds returns true whatever the
        // timeout and without running events.
        if (clock.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

void settle() {
    // Several rounds, because handling one event can post the next.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QTest::qWait(5);
    }
}

}  // namespace guitest
