#pragma once
// The progress window CmdlineFrm of a command-line run on a display: the name
// of the file being processed above a gauge, the hourglass over the whole
// window, and the login dialog when the run has no password that opens the
// key file. Usage problems and the closing summary go to the terminal
// front end given (if any), as they concern whoever started the run.

#include <QDialog>

#include "platform/qt/Reporter.h"
#include "program/core/CmdlineUi.h"
#include "program/core/MessageCatalogue.h"

class QLabel;
class QProgressBar;

namespace keys::ui {
class TLoginFrm;
}

namespace core::ui {

class TCmdlineFrm final : public QDialog, public CmdlineUi {
    Q_OBJECT
public:
    TCmdlineFrm(const MessageCatalogue& catalogue, platform::qt::Reporter& boxes, CmdlineUi* terminal,
                QWidget* parent = nullptr);

    void setLoginFrm(keys::ui::TLoginFrm* loginFrm) { m_loginFrm = loginFrm; }

    void showFile(std::string_view path, std::size_t number, std::size_t count) override;
    void setGauge(std::size_t position, std::size_t maximum) override;
    std::optional<platform::Secret> showLoginDialog() override;
    void showError(std::string_view text) override;
    void showUsage(std::string_view problem, std::string_view usage) override;
    void runEnded(const RunSummary& summary) override;

private:
    void repaintNow();

    platform::qt::Reporter& m_boxes;
    CmdlineUi* m_terminal;  // may be null: nothing goes to a terminal
    keys::ui::TLoginFrm* m_loginFrm = nullptr;
    QLabel* m_messageLbl;
    QProgressBar* m_cryptGge;
};

}  // namespace core::ui
