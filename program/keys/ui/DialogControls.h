#pragma once
// The controls every key dialog builds the same way: the limited, upper-casing
// text fields and the wiring that enables OK as they change. Each control
// still carries its own name, so that code, help pages and tests find it.

#include <cstddef>
#include <functional>
#include <initializer_list>

class QLineEdit;
class QWidget;

namespace keys::ui {

// A text field that upper-cases a to z as typed and takes at most `maxBytes`
// bytes: a key name, a key value or a password.
QLineEdit* upperBytesEdit(QWidget* parent, const char* name, std::size_t maxBytes);

// A masked password field, as long as a password may be.
QLineEdit* passwordEdit(QWidget* parent, const char* name);

// Calls `changed` whenever the text of any of `edits` changes; the dialogs
// enable their OK button this way.
void onEdited(QWidget* receiver, std::initializer_list<QLineEdit*> edits, const std::function<void()>& changed);

}  // namespace keys::ui
