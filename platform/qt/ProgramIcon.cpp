/*
 * Collects six sizes of one picture into an icon, from which Qt picks a fitting one.
 */
#include "platform/qt/ProgramIcon.h"

#include <QString>

namespace platform::qt {

QIcon programIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/apps/tessaro.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace platform::qt
