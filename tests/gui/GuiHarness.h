#pragma once
// Fixtures of the window suites: the application object, a reporter that
// records every box and answers from a preset list, a help desk that records
// topics, a monitor link over memory, and the whole windowed program wired
// as the front end wires it, around a private directory with a key file.

#include <QApplication>
#include <QGuiApplication>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DriverSignal.h"
#include "platform/MonitorLink.h"
#include "platform/qt/HelpDesk.h"
#include "platform/qt/Reporter.h"
#include "program/core/BookKeys.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramMessages.h"
#include "program/core/ProgramSession.h"
#include "program/core/ProgramState.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "program/core/ui/ProgramWindows.h"
#include "program/core/ui/WindowPrompts.h"
#include "program/keys/KeyFile.h"
#include "program/keys/Login.h"
#include "program/keys/MonitorInterface.h"
#include "tests/support/TempDir.h"

namespace guitest {

using platform::qt::Answer;

class RecordingReporter final : public platform::qt::Reporter {
public:
    enum class Kind { Error, Plain, Question, Fatal };
    struct Box {
        Kind kind;
        QString text;
        QString title;
    };

    void error(QWidget*, const QString& text) override {
        boxes.push_back({Kind::Error, text, {}});
        busyCursorDuringLastBox = QGuiApplication::overrideCursor() != nullptr;
    }
    void plain(QWidget*, const QString& text) override { boxes.push_back({Kind::Plain, text, {}}); }
    Answer askYesNo(QWidget*, const QString& text) override {
        boxes.push_back({Kind::Question, text, {}});
        if (answers.empty()) return Answer::No;
        const Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void fatal(const QString& title, const QString& text) override { boxes.push_back({Kind::Fatal, text, title}); }

    std::vector<QString> texts(Kind kind) const;

    std::vector<Box> boxes;
    std::deque<Answer> answers;  // for askYesNo, in order; No when empty
    bool busyCursorDuringLastBox = false;
};

class RecordingHelp final : public platform::qt::HelpDesk {
public:
    void showTopic(QWidget*, int context) override { topics.push_back(context); }
    std::vector<int> topics;
};

// The monitor's segment in memory, answering like the real one.
class MemoryMonitorLink final : public platform::MonitorLink {
public:
    MemoryMonitorLink(bool privileged, std::uint8_t group, std::uint16_t keyWord);
    bool callTgd(platform::RegisterRecord& regs) override;
    std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) override;
    void setGroup(std::uint8_t group);

private:
    std::vector<std::uint8_t> m_segment;
};

class NullDriverSignal final : public platform::DriverSignal {
public:
    void programStarted() override {}
    void programEnded() override {}
};

struct MonitorUser {
    bool privileged = false;
    std::uint8_t group = 0;
    std::uint16_t keyWord = 0x4D2A;
};

struct ProgramOptions {
    // Real message boxes (on a real display, for tests that drive them with
    // real input) instead of the recording reporter.
    bool realBoxes = false;
    // The real help window instead of the recording help desk.
    bool realHelp = false;
    // The password the key file is made under; nullopt makes none.
    std::optional<std::string> keyFilePassword = std::string(keys::Login::kDefaultFactoryPassword);
    std::vector<std::pair<std::string, std::string>> keys;  // name, value
    std::optional<MonitorUser> monitor;
    std::string catalogue;  // catalogue text
    // What the workflow works files with; null: the cipher library.
    core::FileCipher* cipher = nullptr;
};

class WindowedProgram {
public:
    explicit WindowedProgram(ProgramOptions options = {});
    ~WindowedProgram();

    // Shows the main window and waits until its first activation has run
    // (the login, the defaults, the first file list).
    void start();

    std::string file(const std::string& name) const { return dir.file(name); }
    // Writes `size` bytes to a new file in the browsed directory.
    std::string makeFile(const std::string& name, std::size_t size, char fill = 'x') const;

    template <typename Widget>
    Widget* find(const char* name) const {
        return windows->MainFrm.findChild<Widget*>(QString::fromLatin1(name));
    }

    testsupport::TempDir dir;
    std::string keyFilePath;
    core::MessageCatalogue catalogue;
    RecordingReporter boxes;
    platform::qt::MessageBoxReporter realBoxes;
    platform::qt::Reporter& shownBoxes;  // boxes or realBoxes
    RecordingHelp help;
    platform::qt::HelpBrowser realHelp;
    platform::qt::HelpDesk& shownHelp;  // help or realHelp
    core::ui::WindowPrompts prompts{shownBoxes};
    core::MessageReporter reporter;
    core::ProgramMessages messages{catalogue, reporter};
    std::unique_ptr<MemoryMonitorLink> link;
    std::unique_ptr<keys::MonitorInterface> monitor;
    keys::KeyFile keyFile;
    keys::Login login{keyFile, messages};
    core::ProgramState state;
    NullDriverSignal driver;
    std::unique_ptr<core::ProgramSession> session;
    core::BookKeys bookKeys{keyFile};
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow;
    std::unique_ptr<core::ui::ProgramWindows> windows;
};

// Runs `action` on the modal dialog named `name` once it is the active one
// (from inside its exec()). Fails the test when it does not open within a
// few seconds.
void whenModal(const char* name, std::function<void(QWidget* dialog)> action);

// Runs the event loop until `condition` holds or `timeoutMs` passes; the
// result is the condition's last value.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Lets queued events run for a moment.
void settle();

// Whether the suite runs on its own X server (TESSARO_TEST_XVFB=1 starts one
// before the application object, with the xcb platform); false when Xvfb is
// not installed or the suite runs offscreen.
bool onRealDisplay();
// The X display of that server (":N"), empty without one.
const std::string& realDisplay();

}  // namespace guitest
