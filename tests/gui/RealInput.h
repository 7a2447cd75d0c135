#pragma once
// Real input on the suite's own X server: xdotool moves the pointer, clicks
// and types through the XTest extension, so that events reach the program as
// a user's would, through the X server and whatever window manager runs; and
// openbox as that window manager for the tests whose fault depended on one.

#include <QPoint>

#include <string>
#include <sys/types.h>
#include <vector>

class QWidget;

namespace guitest {

enum class Manager { None, Openbox };

// openbox on the suite's display from construction to destruction; running()
// is false when it is not installed or did not take the screen.
class WindowManager {
public:
    explicit WindowManager(Manager manager);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Runs xdotool with `arguments` on the suite's display and waits for it;
// false when it failed or is not installed.
bool xdotool(const std::vector<std::string>& arguments);
bool haveXdotool();

// The screen position of the middle of `widget` (or of `local` inside it).
QPoint onScreen(const QWidget* widget);
QPoint onScreen(const QWidget* widget, QPoint local);

bool clickAt(QPoint where, int button = 1);
bool moveTo(QPoint where);
// xdotool key names: "Return", "Escape", "ctrl+End".
bool pressKey(const std::string& key);
bool typeText(const std::string& text);

}  // namespace guitest
