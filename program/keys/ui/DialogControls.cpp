/*
 * Builds the small input pieces that key dialogs share: byte-limited line edits, password fields
 * with their rule beside them, and rows of buttons. Widgets and layouts are handed back as raw
 * pointers; the widgets belong to a Qt parent, while a returned layout has none until the caller
 * installs it. Texts are translated when they are set, so a later language change needs them set
 * again.
 */
#include "program/keys/ui/DialogControls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "program/keys/Login.h"
#include "program/keys/ui/DialogTexts.h"

namespace keys::ui {

using platform::qt::named;

QLineEdit* upperBytesEdit(QWidget* parent, const char* name, std::size_t maxBytes) {
    auto* edit = named(new QLineEdit(parent), name);
    // Qt counts UTF-16 units here, not bytes, so the validator receives the byte limit as well.
    edit->setMaxLength(static_cast<int>(maxBytes));
    edit->setValidator(new platform::qt::UpperBytesValidator(maxBytes, edit));
    return edit;
}

QLineEdit* passwordEdit(QWidget* parent, const char* name) {
    QLineEdit* edit = upperBytesEdit(parent, name, Login::kPasswordMaxLength);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

namespace {

// Shows the rule at a full password field when a character is typed into it.
class OvertypingTip final : public QObject {
public:
    OvertypingTip(QLineEdit* edit, QString rule) : QObject(edit), m_edit(edit), m_rule(std::move(rule)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_edit && event->type() == QEvent::KeyPress) {
            const QString typed = static_cast<QKeyEvent*>(event)->text();
            const bool printable = !typed.isEmpty() && typed.at(0).isPrint();
            // The filter runs before the field handles the key, so text() is still the old
            // content. A selection would be replaced by the typed character, which makes room, so
            // no tip is due then.
            if (printable && !m_edit->hasSelectedText() &&
                platform::qt::toBytes(m_edit->text()).size() >= Login::kPasswordMaxLength)
                QToolTip::showText(m_edit->mapToGlobal(QPoint(0, m_edit->height())), m_rule, m_edit);
        }
        // False passes the key on to the field; the filter only watches.
        return false;
    }

private:
    QLineEdit* m_edit;
    QString m_rule;
};

}  // namespace

// The label's name is the edit's object name plus "Rule", so the edit must be named beforehand.
QHBoxLayout* withPasswordRule(QLineEdit* edit, KeyMessages& messages) {
    auto* rule = named(new QLabel(edit->parentWidget()), (edit->objectName() + QStringLiteral("Rule")).toLatin1().constData());
    rule->setText(translated(messages, "1 to 8 characters"));
    QFont plain = rule->font();
    plain.setBold(false);
    rule->setFont(plain);
    edit->installEventFilter(new OvertypingTip(edit, translated(messages, "A password has 1 to 8 characters")));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(edit, 1);
    row->addWidget(rule);
    return row;
}

// Each connection keeps its own copy of the callback and ends when the receiver is destroyed.
// textChanged also fires for setText, not just for typing.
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
    // The leading stretch takes the spare width and pushes the buttons to the trailing edge.
    row->addStretch();
    for (QPushButton* button : buttons) row->addWidget(button);
    return row;
}

void translateButtons(KeyMessages& messages, QPushButton* ok, QPushButton* cancel, QPushButton* help) {
    ok->setText(translated(messages, "&OK"));
    cancel->setText(translated(messages, "&Cancel"));
    // Help may be null for a dialog without that button; the other two are required.
    if (help != nullptr) help->setText(translated(messages, "&Help"));
}

}  // namespace keys::ui
