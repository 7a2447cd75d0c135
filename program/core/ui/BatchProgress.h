#pragma once
// A batch of the main window: the workflow runs on a worker thread of its own
// while the window keeps painting, and a progress dialog shows the file at
// hand (its name, n of N and how many of its bytes are done) and the whole
// batch. The dialog is not modal and never comes up while a box is open, so
// it never covers or blocks one; the questions and boxes of the workflow
// reach the window's thread through WindowPrompts, in the workflow's order.

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "program/core/FileWorkflow.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace core::ui {

class BatchProgress final : public QDialog, public BatchObserver {
public:
    // `files` in the order the workflow is given them.
    BatchProgress(QWidget* window, const std::vector<std::string>& files, const QString& cancelText);
    ~BatchProgress() override;

    // Runs `work` (the workflow over `files`, with this as its observer) on a
    // worker thread and returns once it is over; the window's events are
    // served meanwhile. An exception of `work` comes out here.
    void run(const std::function<void(BatchObserver&)>& work);

    // Cancel: the cipher pass of the file being changed stops between its
    // chunks and the file is restored from its backup (a file past its pass
    // is finished), and the rest is left untouched. Any thread.
    void requestStop();
    bool stopRequested() override { return m_stop.load(); }
    // The window's user waits for the Cancel: the pass looks at it.
    const std::atomic<bool>* stopFlag() const override { return &m_stop; }
    // The files looked at and not left untouched by a stop.
    std::size_t processed() const { return m_started.load() - m_left.load(); }

    // The observer, called on the worker thread.
    void fileStarted(std::size_t index) override;
    void stepDone() override;
    void changeStarted(std::size_t index) override;
    void fileLeft(std::size_t index) override;

    // How long the batch may take before the dialog comes up.
    static constexpr int kShowAfterMs = 400;
    static constexpr int kRefreshMs = 100;

protected:
    void reject() override;  // Escape and the title bar's close: Cancel

private:
    void refresh();

    const std::vector<std::string>& m_files;
    QLabel* m_fileLbl;
    QProgressBar* m_fileGge;
    QLabel* m_bytesLbl;
    QProgressBar* m_batchGge;
    QPushButton* m_cancelBtn;
    QTimer m_refreshTmr;
    bool m_shownYet = false;
    qint64 m_startedAt = 0;

    std::atomic<bool> m_stop = false;
    std::atomic<std::size_t> m_started = 0;
    std::atomic<std::size_t> m_left = 0;
    std::atomic<std::size_t> m_steps = 0;
    // The file being changed (the file at hand), or none yet.
    static constexpr std::size_t kNone = SIZE_MAX;
    std::atomic<std::size_t> m_atHand = kNone;
    // What the worker thread had written when the change of the file at hand
    // began, and the size of that file: its bytes done are the writes since,
    // over the two passes of a change (cipher and header).
    std::atomic<pid_t> m_worker = 0;
    std::atomic<std::uint64_t> m_writtenAtChange = 0;
    std::atomic<std::uint64_t> m_sizeAtHand = 0;
};

}  // namespace core::ui
