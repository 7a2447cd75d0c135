/*
 * Lets any thread show boxes and the wait cursor. Each prompt called off the application's thread
 * repeats itself there and blocks the caller until it returns. The busy depth counts the override
 * cursors pushed here, so that each is popped again.
 */
#include "program/core/ui/WindowPrompts.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QThread>

#include <string>

#include "platform/qt/ByteText.h"

namespace core::ui {

// Qt's cursor stack is application-wide, so wait cursors still pushed would outlast this object.
WindowPrompts::~WindowPrompts() {
    while (m_busyDepth > 0) setBusy(false);
}

QWidget* WindowPrompts::parentForBox() const {
    // A box parented to the main window could end up behind an open modal dialog.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return m_mainWindow.data();
}

namespace {

bool offWindowThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() != app->thread();
}

}  // namespace

void WindowPrompts::onWindowThread(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the thread it is made from would deadlock.
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Needs the application's event loop running; the lambdas' references to caller locals stay
    // valid because the caller waits.
    QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
}

void WindowPrompts::showError(std::string_view text) {
    if (offWindowThread()) {
        const std::string copy(text);
        onWindowThread([this, &copy] { showError(copy); });
        return;
    }
    // The box needs the normal cursor, also in the middle of a busy step.
    const int depth = m_busyDepth;
    // At depth 2, two pops here and two pushes afterwards leave m_busyDepth unchanged.
    for (int i = 0; i < depth; ++i) QGuiApplication::restoreOverrideCursor();
    m_boxes.error(parentForBox(), platform::qt::fromBytes(text));
    for (int i = 0; i < depth; ++i) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

bool WindowPrompts::confirm(std::string_view text) {
    if (offWindowThread()) {
        bool yes = false;
        const std::string copy(text);
        onWindowThread([this, &copy, &yes] { yes = confirm(copy); });
        return yes;
    }
    return m_boxes.askYesNo(parentForBox(), platform::qt::fromBytes(text)) == platform::qt::Answer::Yes;
}

void WindowPrompts::setBusy(bool busy) {
    if (offWindowThread()) {
        onWindowThread([this, busy] { setBusy(busy); });
        return;
    }
    if (busy) {
        ++m_busyDepth;
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else if (m_busyDepth > 0) {
        --m_busyDepth;
        QGuiApplication::restoreOverrideCursor();
    }
}

}  // namespace core::ui
