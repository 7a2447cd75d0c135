/*
 * Pairs each push on Qt's override cursor stack with a count of live objects, lowered again in the
 * destructor.
 */
#include "platform/qt/BusyCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace platform::qt {

namespace {
int g_depth = 0;  // user-interface thread only
}

BusyCursor::BusyCursor() {
    ++g_depth;
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

BusyCursor::~BusyCursor() {
    QGuiApplication::restoreOverrideCursor();
    --g_depth;
}

bool BusyCursor::shown() { return g_depth > 0; }

}  // namespace platform::qt
