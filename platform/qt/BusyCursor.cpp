#include "platform/qt/BusyCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace platform::qt {

BusyCursor::BusyCursor() {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

BusyCursor::~BusyCursor() {
    QGuiApplication::restoreOverrideCursor();
}

}  // namespace platform::qt
