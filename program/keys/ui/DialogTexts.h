#pragma once
// Texts of the key dialogs: a display text that the catalogue may change
// passes it through KeyMessages::translateText and crosses to Qt here.

#include <QDialog>
#include <QSize>
#include <QString>

#include <string_view>

#include "platform/qt/ByteText.h"
#include "program/keys/KeyMessages.h"

namespace keys::ui {

inline QString translated(KeyMessages& messages, std::string_view key) {
    return platform::qt::fromBytes(messages.translateText(key));
}

// The old dialogs had fixed client areas. The sizes are kept as the least a
// dialog takes; a larger font makes it grow instead of cutting texts.
inline void fixClientSize(QDialog& dialog, QSize least) {
    dialog.adjustSize();
    dialog.setFixedSize(dialog.sizeHint().expandedTo(least));
}

}  // namespace keys::ui
