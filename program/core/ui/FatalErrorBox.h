#pragma once
// The box shown when the program ends because of a run-time error: an
// exception that nothing caught (out of memory included). It tells the user
// that the program stopped and why, with a warning icon above every window,
// and then the program ends.

#include <QString>

#include <exception>
#include <string_view>

#include "platform/qt/Reporter.h"

namespace core::ui {

inline constexpr const char* kFatalErrorTitle = "Fatal error !!!";

// The box's text for an error described by `what` (may be empty).
QString fatalErrorText(std::string_view what);

// Shows the box now.
void showFatalErrorBox(platform::qt::Reporter& boxes, std::string_view what);

// While a FatalErrorBoxScope lives, an uncaught exception shows the box
// through its reporter before the program ends.
class FatalErrorBoxScope {
public:
    explicit FatalErrorBoxScope(platform::qt::Reporter& boxes);
    ~FatalErrorBoxScope();
    FatalErrorBoxScope(const FatalErrorBoxScope&) = delete;
    FatalErrorBoxScope& operator=(const FatalErrorBoxScope&) = delete;

private:
    std::terminate_handler m_previous;
};

}  // namespace core::ui
