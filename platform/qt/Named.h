#pragma once
// Windows carry the system's own control names as Qt object names, so that
// code and tests find a control by the name users and help pages know.

#include <QString>

namespace platform::qt {

template <typename Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Dialog frames of the old windows: a fixed border with only the close box,
// or no title-bar buttons at all.
inline constexpr Qt::WindowFlags kDialogWithSystemMenu =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;
inline constexpr Qt::WindowFlags kDialogWithoutButtons =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

}  // namespace platform::qt
