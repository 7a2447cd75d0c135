/*
 * Shows the progress of a run that has no event loop of its own. Each progress call sets the label
 * or the gauge, then goes through repaintNow, which brings the window up on first use and draws it
 * at once. The login frame is handed in by setLoginFrm, and without it a password request yields
 * nothing. runEnded hides the window before it passes the summary on.
 */
#include "program/core/ui/TCmdlineFrm.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <limits>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "program/core/FileBrowsing.h"
#include "program/keys/ui/TLoginFrm.h"

namespace core::ui {

using platform::qt::named;

namespace {

int clampToInt(std::size_t value) {
    // The gauge counts in int, so larger sizes stop at its top: 3000000000 becomes 2147483647
    // instead of turning negative.
    return static_cast<int>(std::min<std::size_t>(value, static_cast<std::size_t>(std::numeric_limits<int>::max())));
}

}  // namespace

TCmdlineFrm::TCmdlineFrm(const MessageCatalogue& catalogue, platform::qt::Reporter& boxes, CmdlineUi* terminal,
                         QWidget* parent)
    : QDialog(parent, platform::qt::kDialogWithoutButtons), m_boxes(boxes), m_terminal(terminal) {
    setObjectName(QStringLiteral("CmdlineFrm"));
    setWindowTitle(platform::qt::fromBytes(catalogue.TranslateText("Vantor Tessaro")));
    setCursor(Qt::WaitCursor);
    m_messageLbl = named(new QLabel(this), "MessageLbl");
    m_messageLbl->setAlignment(Qt::AlignCenter);
    m_messageLbl->setMinimumWidth(320);
    m_cryptGge = named(new QProgressBar(this), "CryptGge");
    m_cryptGge->setMinimum(0);
    m_cryptGge->setValue(0);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_messageLbl);
    layout->addWidget(m_cryptGge);
}

void TCmdlineFrm::repaintNow() {
    if (!isVisible()) show();
    repaint();
    // Lets pending paint and window events through while clicks and keys wait, so that no user
    // action can re-enter the run from here.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TCmdlineFrm::showFile(std::string_view path, std::size_t number, std::size_t count) {
    m_messageLbl->setText(platform::qt::fromPath(fileNameOf(path)));
    m_messageLbl->setToolTip(QStringLiteral("%1 / %2").arg(number).arg(count));
    repaintNow();
}

void TCmdlineFrm::setGauge(std::size_t position, std::size_t maximum) {
    m_cryptGge->setMaximum(clampToInt(maximum));
    // QProgressBar ignores a value beyond its maximum. With the maximum set first and the position
    // capped, 120 of 100 shows a full gauge instead of leaving the old reading.
    m_cryptGge->setValue(clampToInt(std::min(position, maximum)));
    repaintNow();
}

std::optional<platform::Secret> TCmdlineFrm::showLoginDialog() {
    if (m_loginFrm == nullptr) return std::nullopt;
    return m_loginFrm->askPassword();
}

void TCmdlineFrm::showError(std::string_view text) { m_boxes.error(this, platform::qt::fromBytes(text)); }

void TCmdlineFrm::showUsage(std::string_view problem, std::string_view usage) {
    if (m_terminal != nullptr) m_terminal->showUsage(problem, usage);
}

void TCmdlineFrm::runEnded(const RunSummary& summary) {
    hide();
    if (m_terminal != nullptr) m_terminal->runEnded(summary);
}

}  // namespace core::ui
