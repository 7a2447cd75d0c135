#pragma once
// Help is addressed by context numbers: every control or dialog that offers
// help names a topic number, and the help desk opens that topic. Windows get
// a HelpDesk so that tests can see which topic a button asks for.

#include <QPointer>
#include <QString>

class QDialog;
class QTextBrowser;
class QWidget;

namespace platform::qt {

class HelpDesk {
public:
    virtual ~HelpDesk() = default;
    virtual void showTopic(QWidget* parent, int context) = 0;
};

// The program's own help pages, compiled into the program: topic N is the page
// "topic-N.html"; an unknown number opens the contents (topic 15). Like the
// old help viewer it keeps one window: asking for another topic turns its
// page instead of opening a second window.
class HelpBrowser final : public HelpDesk {
public:
    HelpBrowser() = default;
    ~HelpBrowser() override;
    HelpBrowser(const HelpBrowser&) = delete;
    HelpBrowser& operator=(const HelpBrowser&) = delete;

    void showTopic(QWidget* parent, int context) override;

    static constexpr int kContentsTopic = 15;
    // The page of a topic, as a resource path; the contents for unknown ones.
    static QString pageOf(int context);

private:
    QPointer<QDialog> m_window;
    QPointer<QTextBrowser> m_browser;
};

}  // namespace platform::qt
