/*
 * Runs a batch's work on its own thread while a nested event loop keeps the window painting. The
 * observer calls made by the worker store counts, an index and a size in atomics, and a timer on
 * the dialog's thread has refresh() turn them into gauge positions and text. Bytes done come from
 * the kernel's count of what the worker thread wrote, not from reports by the work itself. A
 * cancel only raises a flag; run() returns when the work has come to its own end.
 */
#include "program/core/ui/BatchProgress.h"

#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <exception>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/qt/ByteText.h"
#include "platform/qt/Named.h"
#include "program/core/FileBrowsing.h"

namespace core::ui {

namespace {

using platform::qt::named;

// The bytes a thread of this process has written so far, as the kernel
// counts them ("wchar"); 0 where the count cannot be read.
std::uint64_t bytesWrittenBy(pid_t thread) {
    std::ifstream io("/proc/self/task/" + std::to_string(thread) + "/io");
    std::string field;
    std::uint64_t value = 0;
    // Each pass reads one name with its colon and one number. A file that did not open fails the
    // first read and ends in the 0 below.
    while (io >> field >> value)
        if (field == "wchar:") return value;
    return 0;
}

// One decimal below 10 MB, none from there on: 1572864 bytes give "1.5", 20971520 give "20".
QString megabytes(std::uint64_t bytes) {
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', bytes < (10u << 20) ? 1 : 0);
}

// The file gauge counts thousandths, because QProgressBar holds an int and a file's byte count may
// not fit one.
constexpr int kFileSteps = 1000;

}  // namespace

// The list is kept by reference, so the caller's vector must outlive the dialog and stay unchanged
// while the worker indexes it.
BatchProgress::BatchProgress(QWidget* window, const std::vector<std::string>& files, const QString& cancelText)
    : QDialog(window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_files(files) {
    setObjectName(QStringLiteral("BatchPrg"));
    setWindowTitle(window->windowTitle());
    setWindowModality(Qt::NonModal);
    m_fileLbl = named(new QLabel(this), "FileLbl");
    m_fileLbl->setMinimumWidth(320);
    m_fileLbl->setTextFormat(Qt::PlainText);
    m_fileGge = named(new QProgressBar(this), "FileGge");
    m_fileGge->setRange(0, kFileSteps);
    m_fileGge->setValue(0);
    m_fileGge->setTextVisible(false);
    m_bytesLbl = named(new QLabel(this), "BytesLbl");
    m_bytesLbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_batchGge = named(new QProgressBar(this), "BatchGge");
    // Two steps per file, so three files give a range of 0 to 6.
    m_batchGge->setRange(0, static_cast<int>(2 * files.size()));
    m_batchGge->setValue(0);
    m_batchGge->setTextVisible(false);
    m_cancelBtn = named(new QPushButton(cancelText, this), "CancelBtn");
    m_cancelBtn->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_fileLbl);
    layout->addWidget(m_fileGge);
    layout->addWidget(m_bytesLbl);
    layout->addWidget(m_batchGge);
    layout->addWidget(m_cancelBtn, 0, Qt::AlignRight);
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { requestStop(); });
    m_refreshTmr.setInterval(kRefreshMs);
    connect(&m_refreshTmr, &QTimer::timeout, this, [this] { refresh(); });
}

BatchProgress::~BatchProgress() = default;

// QDialog::reject is not called, so the dialog stays up until run() hides it after the worker has
// ended.
void BatchProgress::reject() { requestStop(); }

void BatchProgress::requestStop() {
    m_stop = true;
    // The flag may be set from any thread, but a widget may be touched only on its own.
    if (QThread::currentThread() == thread()) m_cancelBtn->setEnabled(false);
}

void BatchProgress::run(const std::function<void(BatchObserver&)>& work) {
    QEventLoop loop;
    std::exception_ptr failure;
    m_startedAt = QDateTime::currentMSecsSinceEpoch();
    m_refreshTmr.start();
    std::thread worker([&] {
        m_worker = static_cast<pid_t>(::gettid());
        try {
            work(*this);
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is kept here
            // and rethrown after the join.
            failure = std::current_exception();
        }
        // Queued: delivered by the loop below, also when it has not begun yet.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // The worker uses this function's locals by reference, so it must be over before they go.
    worker.join();
    m_refreshTmr.stop();
    hide();
    if (failure) std::rethrow_exception(failure);
}

void BatchProgress::fileStarted(std::size_t index) {
    m_started = index + 1;
    // Until the first change begins, the file being checked is the one at hand.
    if (m_atHand.load() == kNone) changeStarted(index);
}

void BatchProgress::stepDone() { ++m_steps; }

void BatchProgress::changeStarted(std::size_t index) {
    struct stat st {};
    const std::uint64_t size = ::stat(m_files[index].c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    m_sizeAtHand = size;
    // The index is stored last: a refresh that sees the new file also finds its size and starting
    // count.
    m_writtenAtChange = bytesWrittenBy(static_cast<pid_t>(::gettid()));
    m_atHand = index;
}

void BatchProgress::fileLeft(std::size_t) { ++m_left; }

void BatchProgress::refresh() {
    // The dialog comes up once the batch takes a moment, and never while a
    // box of the batch is open: the box stays in front and takes the input.
    const bool boxOpen = QApplication::activeModalWidget() != nullptr;
    // With a box open, showing is only put off to a later tick of the timer.
    if (!m_shownYet && !boxOpen && QDateTime::currentMSecsSinceEpoch() - m_startedAt >= kShowAfterMs) {
        m_shownYet = true;
        show();
    }
    const std::size_t atHand = m_atHand.load();
    if (atHand != kNone && atHand < m_files.size()) {
        const std::uint64_t size = m_sizeAtHand.load();
        const std::uint64_t written = m_worker.load() != 0 ? bytesWrittenBy(m_worker.load()) : 0;
        // The difference is unsigned, so an unreadable count (0) must not be subtracted from.
        const std::uint64_t since = written > m_writtenAtChange.load() ? written - m_writtenAtChange.load() : 0;
        // A change writes the file twice (cipher pass and header).
        const std::uint64_t done = size == 0 ? 0 : std::min(size, since / 2);
        m_fileLbl->setText(platform::qt::fromPath(fileNameOf(m_files[atHand])) +
                           QStringLiteral("  (%1 / %2)").arg(atHand + 1).arg(m_files.size()));
        // With a 4 MB file and 4 MB written since the change began, 2 MB count as done and the
        // gauge stands at 500.
        m_fileGge->setValue(size == 0 ? 0 : static_cast<int>(done * kFileSteps / size));
        m_bytesLbl->setText(megabytes(done) + QStringLiteral(" / ") + megabytes(size) + QStringLiteral(" MB"));
    }
    // QProgressBar ignores a value beyond its range, hence the cap.
    m_batchGge->setValue(static_cast<int>(std::min<std::size_t>(m_steps.load(), 2 * m_files.size())));
}

}  // namespace core::ui
