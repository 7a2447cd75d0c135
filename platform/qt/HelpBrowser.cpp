#include "platform/qt/HelpDesk.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace platform::qt {

QString HelpBrowser::pageOf(int context) {
    const QString page = QStringLiteral(":/help/topic-%1.html").arg(context);
    if (QFile::exists(page)) return page;
    return QStringLiteral(":/help/topic-%1.html").arg(kContentsTopic);
}

HelpBrowser::~HelpBrowser() { delete m_window.data(); }

void HelpBrowser::showTopic(QWidget* parent, int context) {
    if (!m_window) {
        m_window = new QDialog(parent ? parent->window() : nullptr, Qt::Window);
        m_window->setObjectName(QStringLiteral("HelpFrm"));
        m_window->setAttribute(Qt::WA_DeleteOnClose, false);
        m_window->resize(560, 480);
        auto* layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_browser = new QTextBrowser(m_window);
        m_browser->setObjectName(QStringLiteral("HelpTxt"));
        m_browser->setOpenLinks(true);
        layout->addWidget(m_browser);
    }
    m_browser->setSource(QUrl(QStringLiteral("qrc") + pageOf(context)));
    m_window->setWindowTitle(QApplication::applicationName() + QStringLiteral(" Help: ") +
                             m_browser->documentTitle());
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

}  // namespace platform::qt
