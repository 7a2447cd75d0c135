/*
 * Shows modal message boxes and blocks the caller until they are answered. The application name is
 * read anew for each box except the fatal one, which brings its own title.
 */
#include "platform/qt/Reporter.h"

#include <QApplication>
#include <QMessageBox>

namespace platform::qt {

namespace {

QString caption() { return QApplication::applicationName(); }

}  // namespace

void MessageBoxReporter::error(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, caption(), text, QMessageBox::Ok);
}

void MessageBoxReporter::plain(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption(), text, QMessageBox::Ok, parent);
    box.exec();
}

Answer MessageBoxReporter::askYesNo(QWidget* parent, const QString& text) {
    const auto pressed = QMessageBox::warning(parent, caption(), text,
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Any result other than Yes becomes No, which is also the default button for Enter.
    return pressed == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

void MessageBoxReporter::fatal(const QString& title, const QString& text) {
    QApplication::beep();
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
    // Modality and flag must be set before exec() shows the box.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

}  // namespace platform::qt
