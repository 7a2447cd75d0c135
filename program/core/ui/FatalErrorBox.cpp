#include "program/core/ui/FatalErrorBox.h"

#include <QApplication>
#include <QThread>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/qt/ByteText.h"

namespace core::ui {

namespace {

platform::qt::Reporter* g_boxes = nullptr;

// What the current exception says about itself.
std::string describeCurrentException() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

[[noreturn]] void onTerminate() {
    // Only the user-interface thread may show a box; elsewhere the program
    // just ends, as it would without the box.
    if (g_boxes != nullptr && QApplication::instance() != nullptr &&
        QThread::currentThread() == QApplication::instance()->thread()) {
        platform::qt::Reporter* boxes = g_boxes;
        g_boxes = nullptr;  // an error inside the box must not loop
        showFatalErrorBox(*boxes, describeCurrentException());
    }
    std::abort();
}

}  // namespace

QString fatalErrorText(std::string_view what) {
    QString text = QStringLiteral("Tessaro has met a run-time error and must end.");
    if (!what.empty()) text += QStringLiteral("\n\n") + platform::qt::fromBytes(what);
    text += QStringLiteral("\n\nIf a file was being encrypted or decrypted, its backup copy beside it "
                           "(.dec or .enc) holds its former contents.");
    return text;
}

void showFatalErrorBox(platform::qt::Reporter& boxes, std::string_view what) {
    boxes.fatal(QString::fromLatin1(kFatalErrorTitle), fatalErrorText(what));
}

FatalErrorBoxScope::FatalErrorBoxScope(platform::qt::Reporter& boxes) : m_previous(std::set_terminate(onTerminate)) {
    g_boxes = &boxes;
}

FatalErrorBoxScope::~FatalErrorBoxScope() {
    g_boxes = nullptr;
    std::set_terminate(m_previous);
}

}  // namespace core::ui
