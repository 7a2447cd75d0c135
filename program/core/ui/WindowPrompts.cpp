#include "program/core/ui/WindowPrompts.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>

#include "platform/qt/ByteText.h"

namespace core::ui {

WindowPrompts::~WindowPrompts() {
    while (m_busyDepth > 0) setBusy(false);
}

QWidget* WindowPrompts::parentForBox() const {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return m_mainWindow.data();
}

void WindowPrompts::showError(std::string_view text) {
    // The box needs the normal cursor, also in the middle of a busy step.
    const int depth = m_busyDepth;
    for (int i = 0; i < depth; ++i) QGuiApplication::restoreOverrideCursor();
    m_boxes.error(parentForBox(), platform::qt::fromBytes(text));
    for (int i = 0; i < depth; ++i) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

bool WindowPrompts::confirm(std::string_view text) {
    return m_boxes.askYesNo(parentForBox(), platform::qt::fromBytes(text)) == platform::qt::Answer::Yes;
}

void WindowPrompts::setBusy(bool busy) {
    if (busy) {
        ++m_busyDepth;
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else if (m_busyDepth > 0) {
        --m_busyDepth;
        QGuiApplication::restoreOverrideCursor();
    }
}

}  // namespace core::ui
