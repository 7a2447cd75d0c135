#pragma once
// The windowed program's side of the logic's small interfaces: error boxes
// for MessageRep while the main window is shown, the busy cursor and the
// toggle's confirmation for the workflow, and the login's error boxes. All of
// them go through one Reporter, so a test sees every box. A batch calls them
// from its worker thread: each call is then made on the window's thread
// (a blocking queued call), so boxes come one at a time, in the workflow's
// order, from the window.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string_view>

#include "platform/qt/Reporter.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageReporter.h"

namespace core::ui {

class WindowPrompts final : public MessageDisplay, public WorkflowPrompts {
public:
    explicit WindowPrompts(platform::qt::Reporter& boxes) : m_boxes(boxes) {}
    ~WindowPrompts() override;

    // The window a box belongs to when no dialog is open.
    void setMainWindow(QWidget* window) { m_mainWindow = window; }

    void showError(std::string_view text) override;
    bool confirm(std::string_view text) override;
    void setBusy(bool busy) override;

private:
    QWidget* parentForBox() const;
    // Runs `call` on the thread of the application object and waits for it.
    static void onWindowThread(const std::function<void()>& call);

    platform::qt::Reporter& m_boxes;
    QPointer<QWidget> m_mainWindow;
    int m_busyDepth = 0;
};

}  // namespace core::ui
