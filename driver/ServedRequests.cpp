// The driver's routing of the file requests, and the served files' reads,
// writes, seeks, truncates, closes and sizes: every stored position is the
// plain one shifted by the header (StoredOffsets.h), every byte masked at its
// plain offset.
#include "driver/Driver.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "driver/CanonicalPath.h"
#include "driver/DriverTexts.h"
#include "driver/StoredOffsets.h"
#include "library/src/WordCipher.h"

namespace driver {

using platform::FileFunction;
using platform::FileRequest;
using platform::FileSystemBelow;

namespace {

constexpr std::uint16_t kCloseOptionKeepSlot = 2;

bool isPending(std::uint16_t error) {
    return error == platform::kErrorUndefined || error == platform::kErrorInProgress ||
           error == platform::kErrorWouldBlock;
}

int failed(FileRequest& request, int error) {
    request.error = static_cast<std::uint16_t>(error);
    return error;
}

}  // namespace

// --------------------------------------------------------------- dispatch

int Driver::onRequest(FileFunction function, std::uint8_t drive, FileRequest& request, FileSystemBelow& below) {
    switch (function) {
        case FileFunction::Read:
        case FileFunction::Write:
        case FileFunction::Seek:
        case FileFunction::Close:
        case FileFunction::Truncate: {
            const std::optional<std::size_t> slot = m_table.find(request.systemFileNumber);
            if (!slot) return below.perform(function, request);
            std::unique_lock lock(m_mutex);
            // A file being grown takes no other request of its open until the
            // growth ends; a close in particular must not end the open under it.
            m_growthEnded.wait(lock, [&] { return !isGrowing(request.systemFileNumber); });
            // The open may have been closed on another thread meanwhile.
            if (m_table.find(request.systemFileNumber) != slot) {
                lock.unlock();
                return below.perform(function, request);
            }
            switch (function) {
                case FileFunction::Read:
                    return handleRead(lock, *slot, request, below);
                case FileFunction::Write:
                    return handleWrite(lock, *slot, request, below);
                case FileFunction::Seek:
                    return handleSeek(request, below);
                case FileFunction::Truncate:
                    return handleTruncate(lock, *slot, request, below);
                default:
                    break;
            }
            if (std::optional<int> result = handleClose(request, below)) return *result;
            lock.unlock();
            return below.perform(function, request);
        }
        case FileFunction::Open: {
            if ((request.options & platform::kOptionSwapper) != 0) return below.perform(function, request);
            // The service is off: nothing to examine, and no need to queue behind
            // the served requests for the mutex.
            if (!m_flags.test(StateFlag::Active)) return below.perform(function, request);
            std::optional<std::string> canonical;
            if ((request.options & platform::kOptionReopen) == 0) {
                canonical = buildCanonicalPath(request, drive, m_driveTargets, m_options.shortNames);
                // A marker changes only who is exempt, which has a lock of its
                // own: a program's start or end never waits for the mutex, which
                // an examined open holds while the file system below may wait
                // (for a lease, a stalled disk).
                if (canonical && handleMarkerOpen(*canonical, drive, request.caller))
                    return below.perform(function, request);
            }
            std::unique_lock lock(m_mutex);
            if (std::optional<int> result = handleOpen(drive, request, below, std::move(canonical))) return *result;
            lock.unlock();
            return below.perform(function, request);
        }
    }
    return below.perform(function, request);
}

bool Driver::isServed(std::uint32_t systemFileNumber) const { return m_table.find(systemFileNumber).has_value(); }

platform::ViewState Driver::viewState() const {
    const std::uint64_t view = m_view.load(std::memory_order_acquire);
    return platform::ViewState{view >> 2, (view & 1) != 0, (view & 2) != 0};
}

// With the service off every new open sees files as stored, but the opens
// served before the switch go on reading plain and stat them 40 bytes
// shorter: not uniform.
void Driver::noteViewChange() {
    m_appDesignated.store(m_area.appOptions() != 0, std::memory_order_relaxed);
    std::lock_guard exemptLock(m_exemptLock);
    publishView();
}

void Driver::publishView() {
    const bool besideExempt = m_flags.test(StateFlag::Active) && !m_appDesignated.load(std::memory_order_relaxed);
    const bool uniform = besideExempt && m_exempt.empty();
    const std::uint64_t generation = (m_view.load(std::memory_order_relaxed) >> 2) + 1;
    m_view.store((generation << 2) | (besideExempt ? 2U : 0U) | (uniform ? 1U : 0U), std::memory_order_release);
}

// ------------------------------------------------------------ served files

int Driver::handleRead(std::unique_lock<std::mutex>& lock, std::size_t slot, FileRequest& request,
                       FileSystemBelow& below) {
    const std::int64_t position = request.position;
    if (!plainRangeIsStorable(position)) return failed(request, EINVAL);
    const std::uint16_t keyWord = keyWordOf(m_table.keyOf(slot));
    // The read below and the unmasking need nothing the mutex guards: the
    // key word is taken, and the open stays registered until its final
    // close, which comes after its last read. Readers of served files thus
    // wait for one another, and for a write, only while the driver decides.
    lock.unlock();
    request.position = storedOffsetFromPlain(position);
    const int result = below.perform(FileFunction::Read, request);
    request.position = position;
    if (request.error == 0 && request.length > 0)
        korveld::applyWordMask(request.data, request.length, static_cast<std::uint64_t>(position), keyWord);
    if (isPending(request.error)) {
        lock.lock();
        show(texts::kReadPending);
    }
    return result;
}

int Driver::handleWrite(std::unique_lock<std::mutex>& lock, std::size_t slot, FileRequest& request,
                        FileSystemBelow& below) {
    const std::int64_t position = request.position;
    if (!plainRangeIsStorable(position, request.length)) return failed(request, EINVAL);
    const std::uint32_t count = request.length;
    std::uint8_t* data = request.data;
    const std::uint16_t keyWord = keyWordOf(m_table.keyOf(slot));

    // A write past the stored end would leave a gap that reads back as mask
    // bytes; it is filled with the cipher of zeros first.
    const std::int64_t storedPosition = storedOffsetFromPlain(position);
    std::int64_t stored = 0;
    if (position > 0 && below.fileSize(request, stored) == 0 && stored < storedPosition) {
        if (const int error = growStored(lock, slot, request, stored, storedPosition, below))
            return failed(request, error);
    }

    request.position = storedPosition;
    korveld::applyWordMask(data, count, static_cast<std::uint64_t>(position), keyWord);
    const int result = below.perform(FileFunction::Write, request);
    if (isPending(request.error)) show(texts::kWritePending);
    korveld::applyWordMask(data, count, static_cast<std::uint64_t>(position), keyWord);
    request.position = position;
    return result;
}

int Driver::handleSeek(FileRequest& request, FileSystemBelow& below) {
    // From the end needs no shift: the header lies at the start.
    const bool fromEnd = request.flags == platform::kSeekFromEnd;
    if (!fromEnd && !plainRangeIsStorable(request.position)) {
        show(texts::kSeekError);
        return failed(request, EINVAL);
    }
    if (!fromEnd) request.position = storedOffsetFromPlain(request.position);
    int result = below.perform(FileFunction::Seek, request);
    request.position = plainOffsetFromStored(request.position);
    // A position from the end must not land inside the header.
    if (request.error == 0 && request.position < 0) result = failed(request, EINVAL);
    if (request.error != 0) show(texts::kSeekError);
    return result;
}

int Driver::handleTruncate(std::unique_lock<std::mutex>& lock, std::size_t slot, FileRequest& request,
                           FileSystemBelow& below) {
    const std::int64_t length = request.position;
    if (!plainRangeIsStorable(length)) return failed(request, EINVAL);
    const std::int64_t storedLength = storedOffsetFromPlain(length);
    std::int64_t stored = 0;
    if (below.fileSize(request, stored) == 0 && stored < storedLength) {
        if (const int error = growStored(lock, slot, request, stored, storedLength, below))
            return failed(request, error);
    }
    request.position = storedLength;
    const int result = below.perform(FileFunction::Truncate, request);
    request.position = length;
    return result;
}

bool Driver::isGrowing(std::uint32_t systemFileNumber) const {
    return std::find(m_growing.begin(), m_growing.end(), systemFileNumber) != m_growing.end();
}

int Driver::growStored(std::unique_lock<std::mutex>& lock, std::size_t slot, const FileRequest& request,
                       std::int64_t storedSize, std::int64_t storedEnd, FileSystemBelow& below) {
    FileRequest write;
    write.resourceHandle = request.resourceHandle;
    write.systemFileNumber = request.systemFileNumber;
    write.fileHandle = request.fileHandle;
    write.caller = request.caller;
    if (const int error = below.checkGrowth(write, storedSize, storedEnd)) return error;

    // A file shorter than its header is not served; the gap begins after it.
    std::int64_t from = std::max(storedSize, kStoredHeaderSize);
    const std::uint16_t keyWord = keyWordOf(m_table.keyOf(slot));
    m_growing.push_back(request.systemFileNumber);
    lock.unlock();

    // Large writes: a gap of gigabytes is written in a few thousand of them.
    constexpr std::int64_t kFillChunk = 1 << 20;
    int error = 0;
    try {
        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(storedEnd - from, kFillChunk)));
        while (from < storedEnd && error == 0) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(storedEnd - from, kFillChunk));
            std::fill_n(zeros.begin(), count, std::uint8_t{0});
            korveld::applyWordMask(zeros.data(), count, static_cast<std::uint64_t>(plainOffsetFromStored(from)),
                                   keyWord);
            write.position = from;
            write.length = static_cast<std::uint32_t>(count);
            write.data = zeros.data();
            write.error = 0;
            const int result = below.writeFile(write);
            if (result != 0 || write.error != 0)
                error = result != 0 ? result : write.error;
            else if (write.length == 0)
                error = EIO;
            else
                from += write.length;
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    if (error != 0) {
        // Back to the size it had: a failed growth adds nothing.
        write.position = storedSize;
        (void)below.truncateFile(write);
    }

    lock.lock();
    m_growing.erase(std::find(m_growing.begin(), m_growing.end(), request.systemFileNumber));
    m_growthEnded.notify_all();
    return error;
}

std::optional<int> Driver::handleClose(FileRequest& request, FileSystemBelow& below) {
    // Only the last close of an open ends its service; a close with option
    // value 2 keeps the slot.
    if (request.flags != platform::kCloseFinal || request.options == kCloseOptionKeepSlot) return std::nullopt;
    const int result = below.perform(FileFunction::Close, request);
    if (request.error == 0) {
        if (const std::optional<std::size_t> slot = m_table.find(request.systemFileNumber)) m_table.release(*slot);
    }
    return result;
}

// ------------------------------------------------------------------- stat

std::int64_t Driver::presentedSize(const platform::SizeQuery& query, platform::HeaderSource& header) {
    const std::int64_t stored = query.storedSize;
    const std::optional<std::int64_t> plain = plainSizeFromStored(stored);
    if (!plain) return stored;
    if (query.systemFileNumber != 0) return m_table.find(query.systemFileNumber) ? *plain : stored;
    if (!m_flags.test(StateFlag::Active) || !query.parsedPath) return stored;

    KeyName expectedName;
    std::uint8_t level = 0;
    std::uint16_t keyWord = 0;
    {
        std::lock_guard lock(m_mutex);
        FileRequest probe;
        probe.parsedPath = query.parsedPath;
        probe.caller = query.caller;
        const std::optional<std::string> canonical =
            buildCanonicalPath(probe, query.drive, m_driveTargets, m_options.shortNames);
        if (!canonical || !isExamined(*canonical, query.drive, query.parsedPath, query.caller)) return stored;
        expectedName = m_area.templateKeyName();
        level = m_area.level();
        keyWord = keyWordOf(m_area.areaKey());
    }
    // The file's first bytes are read without the mutex: a stat need not
    // wait for served requests, nor hold them up.
    std::array<std::uint8_t, KORVELD_HEADER_SIZE> first{};
    if (header.readStart(first.data(), first.size()) < first.size()) return stored;
    if (!hasWordCipherMark(first.data())) return stored;
    if (!headerKeyMatches(first.data(), expectedName, level, keyWord, form())) return stored;
    return *plain;
}

}  // namespace driver
