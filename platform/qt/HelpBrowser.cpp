#include "platform/qt/HelpDesk.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace platform::qt {

namespace {

// One help window for the whole program, like the old help viewer: asking for
// another topic turns its page instead of opening a second window.
QPointer<QDialog> g_window;
QPointer<QTextBrowser> g_browser;

}  // namespace

QString HelpBrowser::pageOf(int context) {
    const QString page = QStringLiteral(":/help/topic-%1.html").arg(context);
    if (QFile::exists(page)) return page;
    return QStringLiteral(":/help/topic-%1.html").arg(kContentsTopic);
}

void HelpBrowser::showTopic(QWidget* parent, int context) {
    if (!g_window) {
        g_window = new QDialog(parent ? parent->window() : nullptr, Qt::Window);
        g_window->setObjectName(QStringLiteral("HelpFrm"));
        g_window->setAttribute(Qt::WA_DeleteOnClose, false);
        g_window->resize(560, 480);
        auto* layout = new QVBoxLayout(g_window);
        layout->setContentsMargins(0, 0, 0, 0);
        g_browser = new QTextBrowser(g_window);
        g_browser->setObjectName(QStringLiteral("HelpTxt"));
        g_browser->setOpenLinks(true);
        layout->addWidget(g_browser);
    }
    g_browser->setSource(QUrl(QStringLiteral("qrc") + pageOf(context)));
    g_window->setWindowTitle(QApplication::applicationName() + QStringLiteral(" Help: ") +
                             g_browser->documentTitle());
    g_window->show();
    g_window->raise();
    g_window->activateWindow();
}

}  // namespace platform::qt
