/*
 * Starts external programs on the suite's display to give tests a real pointer, keyboard and
 * window manager. Everything passes through one fork-and-exec helper: input calls wait for xdotool
 * to exit, while openbox keeps running under a remembered pid until destruction. True from an
 * input call means xdotool exited with 0, not that the program has handled the event, so tests
 * wait for the effect themselves.
 */
#include "tests/gui/RealInput.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/gui/GuiHarness.h"

namespace guitest {

namespace {

// Runs `argv` with the suite's display; its output goes nowhere. `wait`:
// until it ends, its exit status; otherwise its pid.
int run(const std::vector<std::string>& argv, bool wait) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setenv("DISPLAY", realDisplay().c_str(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (!wait) return pid;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A failed execvp arrives here as 127 and death by a signal as -1; callers compare with 0, so
    // both count as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command -v` is built into the shell, hence sh.
bool onPath(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}, true) == 0; }

// Whether a window manager has announced itself on the root window.
bool managerAnnounced() {
    return run({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}, true) == 0;
}

}  // namespace

WindowManager::WindowManager(Manager manager) {
    if (manager != Manager::Openbox || !onRealDisplay() || !onPath("openbox")) return;
    m_pid = run({"openbox", "--sm-disable"}, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!managerAnnounced()) {
        // WNOHANG also notices an openbox that exited early, which ends the wait before the ten
        // seconds are up.
        if (std::chrono::steady_clock::now() > deadline || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

WindowManager::~WindowManager() {
    // With -1, kill would signal every process this user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    // The next test starts without a manager: its announcement goes with it.
    (void)run({"xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"}, true);
}

bool haveXdotool() { return onPath("xdotool"); }

bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, true) == 0;
}

// The centre is in widget coordinates: 100 by 40 gives (49, 19) before mapping.
QPoint onScreen(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }
QPoint onScreen(const QWidget* widget, QPoint local) { return widget->mapToGlobal(local); }

bool moveTo(QPoint where) { return xdotool({"mousemove", std::to_string(where.x()), std::to_string(where.y())}); }

// xdotool clicks wherever the pointer is, so a failed move must prevent the click.
bool clickAt(QPoint where, int button) { return moveTo(where) && xdotool({"click", std::to_string(button)}); }

bool pressKey(const std::string& key) { return xdotool({"key", key}); }

bool typeText(const std::string& text) { return xdotool({"type", "--delay", "30", text}); }

}  // namespace guitest
