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
    // The help window belongs to the window that asks for it: a modal dialog
    // blocks every window but itself and its own, so help asked for from a
    // dialog must be the dialog's to be in front of it and take input.
    QWidget* owner = parent != nullptr ? parent->window() : nullptr;
    if (QWidget* modal = QApplication::activeModalWidget()) owner = modal;
    if (m_window && m_window->parentWidget() != owner) {
        const QRect where = m_window->geometry();
        const bool wasShown = m_window->isVisible();
        m_window->hide();
        m_window->setParent(owner, Qt::Window);
        if (wasShown) m_window->setGeometry(where);
    }
    if (!m_window) {
        m_window = new QDialog(owner, Qt::Window);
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
