#pragma once
// Controls that the key dialogs build alike: the limited, upper-casing text
// fields and the wiring that enables OK as they change, the push buttons with
// their glyphs, the button row at the foot and the common button texts. Each
// control still carries its own name, so that code, help pages and tests find
// it.

#include <cstddef>
#include <functional>
#include <initializer_list>

#include "platform/qt/Pictures.h"
#include "program/keys/KeyMessages.h"

class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace keys::ui {

// A text field that upper-cases a to z as typed and takes at most `maxBytes`
// bytes: a key name, a key value or a password.
QLineEdit* upperBytesEdit(QWidget* parent, const char* name, std::size_t maxBytes);

// A masked password field, as long as a password may be.
QLineEdit* passwordEdit(QWidget* parent, const char* name);

// The password field with its rule beside it ("1 to 8 characters", a label
// named after the field with "Rule" appended). A key typed into the full
// field shows the rule at the field instead of being dropped without a word:
// the terminal tools refuse a longer password, so what the window takes is
// exactly what they take.
QHBoxLayout* withPasswordRule(QLineEdit* edit, KeyMessages& messages);

// Calls `changed` whenever the text of any of `edits` changes; the dialogs
// enable their OK button this way.
void onEdited(QWidget* receiver, std::initializer_list<QLineEdit*> edits, const std::function<void()>& changed);

// A push button with a 16-pixel glyph.
QPushButton* glyphButton(QWidget* parent, const char* name, platform::qt::Pictures::Glyph glyph);

// The row at a dialog's foot: the buttons flush right, in this order.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons);

// The catalogue's "&OK", "&Cancel" and "&Help" on a dialog's buttons; `help`
// may be null for a dialog without help.
void translateButtons(KeyMessages& messages, QPushButton* ok, QPushButton* cancel, QPushButton* help = nullptr);

}  // namespace keys::ui
