#include "program/core/ui/BatchProgress.h"

#include "platform/qt/ByteText.h"
#include "program/core/FileBrowsing.h"

namespace core::ui {

BatchProgress::BatchProgress(QWidget* window, const std::vector<std::string>& files, const QString& cancelText)
    : m_files(files), m_dialog(window) {
    m_dialog.setObjectName(QStringLiteral("BatchPrg"));
    m_dialog.setWindowTitle(window->windowTitle());
    m_dialog.setCancelButtonText(cancelText);
    m_dialog.setMinimumDuration(400);
    m_dialog.setRange(0, static_cast<int>(2 * files.size()));
    m_dialog.setWindowModality(Qt::WindowModal);
    m_dialog.setAutoClose(false);
    m_dialog.setAutoReset(false);
    m_dialog.setValue(0);
}

BatchProgress::~BatchProgress() { m_dialog.close(); }

void BatchProgress::fileStarted(std::size_t index) {
    m_dialog.setLabelText(platform::qt::fromPath(fileNameOf(m_files[index])) +
                          QStringLiteral("  (%1 / %2)").arg(index + 1).arg(m_files.size()));
}

void BatchProgress::stepDone() { m_dialog.setValue(m_dialog.value() + 1); }

bool BatchProgress::stopRequested() { return m_dialog.wasCanceled(); }

}  // namespace core::ui
