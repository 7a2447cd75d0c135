#include "program/keys/ui/DialogControls.h"

#include <QLineEdit>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "program/keys/Login.h"

namespace keys::ui {

using platform::qt::named;

QLineEdit* upperBytesEdit(QWidget* parent, const char* name, std::size_t maxBytes) {
    auto* edit = named(new QLineEdit(parent), name);
    edit->setMaxLength(static_cast<int>(maxBytes));
    edit->setValidator(new platform::qt::UpperBytesValidator(maxBytes, edit));
    return edit;
}

QLineEdit* passwordEdit(QWidget* parent, const char* name) {
    QLineEdit* edit = upperBytesEdit(parent, name, Login::kPasswordMaxLength);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

void onEdited(QWidget* receiver, std::initializer_list<QLineEdit*> edits, const std::function<void()>& changed) {
    for (QLineEdit* edit : edits) QObject::connect(edit, &QLineEdit::textChanged, receiver, [changed] { changed(); });
}

}  // namespace keys::ui
