#pragma once
// The progress dialog of a batch in the main window: the file at hand, n of
// N, and a bar of two steps per file (checks and backup; the change).

#include <QProgressDialog>

#include <string>
#include <vector>

#include "program/core/FileWorkflow.h"

namespace core::ui {

// It appears only when the batch takes more than a moment. Cancel stops
// before the next file; the files already under way are finished or restored
// by the workflow.
class BatchProgress final : public BatchObserver {
public:
    BatchProgress(QWidget* window, const std::vector<std::string>& files, const QString& cancelText);
    ~BatchProgress() override;

    void fileStarted(std::size_t index) override;
    void stepDone() override;
    bool stopRequested() override;

private:
    const std::vector<std::string>& m_files;
    QProgressDialog m_dialog;
};

}  // namespace core::ui
