#include "program/keys/ui/DialogControls.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "program/keys/Login.h"
#include "program/keys/ui/DialogTexts.h"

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

QPushButton* glyphButton(QWidget* parent, const char* name, platform::qt::Pictures::Glyph glyph) {
    auto* button = named(new QPushButton(parent), name);
    button->setIcon(platform::qt::Pictures::glyph(glyph, 16));
    return button;
}

QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* button : buttons) row->addWidget(button);
    return row;
}

void translateButtons(KeyMessages& messages, QPushButton* ok, QPushButton* cancel, QPushButton* help) {
    ok->setText(translated(messages, "&OK"));
    cancel->setText(translated(messages, "&Cancel"));
    if (help != nullptr) help->setText(translated(messages, "&Help"));
}

}  // namespace keys::ui
