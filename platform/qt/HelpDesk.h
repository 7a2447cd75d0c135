#pragma once
// Help is addressed by context numbers: every control or dialog that offers
// help names a topic number, and the help desk opens that topic. Windows get
// a HelpDesk so that tests can see which topic a button asks for.

#include <QString>

class QWidget;

namespace platform::qt {

class HelpDesk {
public:
    virtual ~HelpDesk() = default;
    virtual void showTopic(QWidget* parent, int context) = 0;
};

// The program's own help pages, compiled into the program: topic N is the page
// "topic-N.html"; an unknown number opens the contents (topic 15).
class HelpBrowser final : public HelpDesk {
public:
    void showTopic(QWidget* parent, int context) override;

    static constexpr int kContentsTopic = 15;
    // The page of a topic, as a resource path; the contents for unknown ones.
    static QString pageOf(int context);
};

}  // namespace platform::qt
