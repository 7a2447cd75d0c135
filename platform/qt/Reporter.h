#pragma once
// The modal boxes that windows show. Windows never call QMessageBox
// themselves: they go through a Reporter, so that tests can record each box
// and give a preset answer instead of blocking on a real one.

#include <QString>

class QWidget;

namespace platform::qt {

enum class Answer { Yes, No };

class Reporter {
public:
    virtual ~Reporter() = default;

    // An error box with one OK button.
    virtual void error(QWidget* parent, const QString& text) = 0;
    // A box without an icon and one OK button.
    virtual void plain(QWidget* parent, const QString& text) = 0;
    // A warning box with Yes and No; closing it counts as No.
    [[nodiscard]] virtual Answer askYesNo(QWidget* parent, const QString& text) = 0;
    // The box shown when the program ends because of a run-time error: a
    // warning icon and the given title, above every other window.
    virtual void fatal(const QString& title, const QString& text) = 0;
};

// The real boxes, with the application's name as their caption.
class MessageBoxReporter final : public Reporter {
public:
    void error(QWidget* parent, const QString& text) override;
    void plain(QWidget* parent, const QString& text) override;
    Answer askYesNo(QWidget* parent, const QString& text) override;
    void fatal(const QString& title, const QString& text) override;
};

}  // namespace platform::qt
