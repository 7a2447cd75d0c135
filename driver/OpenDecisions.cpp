// The driver's decisions on an open: whether it is examined at all (service
// on, not a marker, not an exempt process, the designated application, not a
// program file), and then whether the opened file is served, left plain or
// refused; the key check of an existing encrypted file, the header of a new
// one, and the proof of the designated application.
#include "driver/Driver.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "driver/DriverTexts.h"
#include "driver/ProgramFiles.h"
#include "driver/RuleMatcher.h"
#include "driver/StoredOffsets.h"
#include "library/src/HeaderFormat.h"
#include "library/src/WordCipher.h"

namespace driver {

using platform::FileFunction;
using platform::FileRequest;
using platform::FileSystemBelow;

namespace {

// The machine that runs every Linux process; its record stands in when a
// process's program cannot be named.
constexpr std::uint32_t kSystemMachineId = 1;
constexpr std::size_t kMonitorKeyNameCompared = 15;

std::uint16_t rotateRight16(std::uint16_t w, unsigned bits) {
    return korveld::rotateLeft16(w, (16U - (bits & 15U)) & 15U);
}

}  // namespace

// ------------------------------------------------------------ key handling

bool hasWordCipherMark(const std::uint8_t* header) {
    return std::memcmp(header, korveld::kWordCipherMagic.data(), korveld::kMagicSize) == 0;
}

std::uint16_t Driver::keyWordOf(const KeyCopy& key) const {
    if (form() == AreaForm::Monitor) return static_cast<std::uint16_t>(key[0] | (key[1] << 8));
    return korveld::keyWordOf(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool Driver::keyMatches(const std::uint8_t* header, std::uint16_t currentKeyWord) const {
    return headerKeyMatches(header, m_area.templateKeyName(), m_area.level(), currentKeyWord, form());
}

bool headerKeyMatches(const std::uint8_t* header, const KeyName& expected, std::uint8_t level,
                      std::uint16_t currentKeyWord, AreaForm form) {
    const bool monitor = form == AreaForm::Monitor;
    const std::uint8_t* name = header + korveld::kKeyNameOffset;
    const std::size_t compared = monitor ? kMonitorKeyNameCompared : kKeyNameSize;
    bool sameName = true;
    for (std::size_t i = 0; i < compared; ++i) {
        if (name[i] == 0) {
            sameName = expected[i] == 0;
            break;
        }
        if (name[i] != expected[i]) {
            sameName = false;
            break;
        }
    }
    // Every key of the resident monitor is named "@...": such names pass.
    if (!sameName && name[0] == '@' && expected[0] == '@') sameName = true;
    if (!sameName) return false;

    if (header[korveld::kSubKeyOffset] != level) return false;
    auto stored =
        static_cast<std::uint16_t>(header[korveld::kKeyValueOffset] | (header[korveld::kKeyValueOffset + 1] << 8));
    if (monitor) stored = korveld::rotateLeft16(stored, level % 16U);
    return stored == currentKeyWord;
}

// ------------------------------------------------------- process identity

std::string Driver::currentProgramName(const platform::RequestCaller& caller) {
    if (std::optional<std::string> path = m_identity.executablePath(caller.pid)) return requestProgramNameOf(*path);
    return m_watches.machineProgramName(kSystemMachineId);
}

bool Driver::isDesignatedApp(const platform::RequestCaller& caller) {
    return beginsWith(currentProgramName(caller), m_area.appName());
}

bool Driver::isQuietProgram(const platform::RequestCaller& caller) {
    const std::string name = currentProgramName(caller);
    return std::any_of(m_options.quietPrograms.begin(), m_options.quietPrograms.end(),
                       [&](const std::string& quiet) { return beginsWith(name, quiet); });
}

bool Driver::isMarker(std::string_view canonicalPath, std::uint8_t drive, std::string_view name) const {
    // Each mount signals with the names at its own root, whatever its letter.
    const char letter = (drive >= 1 && drive <= 26) ? static_cast<char>('A' + drive - 1) : 'C';
    std::string marker{letter, ':', '\\'};
    marker += name;
    return canonicalPath.size() <= marker.size() &&
           std::string_view(marker).substr(0, canonicalPath.size()) == canonicalPath;
}

// ------------------------------------------------------------------- open

bool Driver::isExempt(const platform::RequestCaller& caller) {
    std::lock_guard exemptLock(m_exemptLock);
    bool dropped = false;
    const bool exempt = m_exempt.contains(caller.pid, dropped);
    if (dropped) publishView();
    return exempt;
}

void Driver::dropEndedExemptsNowAndThen() {
    std::lock_guard exemptLock(m_exemptLock);
    if (m_exempt.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastExemptCheck < std::chrono::seconds(1)) return;
    m_lastExemptCheck = now;
    if (m_exempt.dropEnded()) publishView();
}

bool Driver::handleMarkerOpen(std::string_view canonicalPath, std::uint8_t drive,
                              const platform::RequestCaller& caller) {
    // Each running program is exempt from its own start marker to its own
    // end marker: another one's start or end changes nothing for it.
    const bool release = isMarker(canonicalPath, drive, kMarkerRelease);
    if (!release && !isMarker(canonicalPath, drive, kMarkerExempt)) return false;
    std::lock_guard exemptLock(m_exemptLock);
    if (release) {
        (void)m_exempt.remove(caller.pid);
        (void)m_exempt.dropEnded();
    } else {
        (void)m_exempt.dropEnded();
        (void)m_exempt.add(caller.pid);
    }
    publishView();
    return true;
}

bool Driver::isExamined(std::string_view canonicalPath, std::uint8_t drive, const platform::ParsedPath* parsedPath,
                        const platform::RequestCaller& caller) {
    if (!m_flags.test(StateFlag::Active)) return false;
    if (isMarker(canonicalPath, drive, kMarkerRelease) || isMarker(canonicalPath, drive, kMarkerExempt)) return false;
    if (isExempt(caller)) return false;
    if (m_area.appOptions() != 0 && (!m_flags.test(StateFlag::AppVerified) || !isDesignatedApp(caller))) return false;
    return parsedPath != nullptr && !isProgramExtension(*parsedPath);
}

std::optional<int> Driver::handleOpen(std::uint8_t drive, FileRequest& request, FileSystemBelow& below,
                                      std::optional<std::string> canonical) {
    if (!m_flags.test(StateFlag::Active)) return std::nullopt;
    if ((request.options & platform::kOptionReopen) != 0) return std::nullopt;
    if (!canonical) return std::nullopt;
    // A marker that came between the look before the mutex and now.
    if (isMarker(*canonical, drive, kMarkerRelease) || isMarker(*canonical, drive, kMarkerExempt)) {
        (void)handleMarkerOpen(*canonical, drive, request.caller);
        return std::nullopt;
    }
    dropEndedExemptsNowAndThen();
    if (isExempt(request.caller)) {
        request.callerOwnView = true;
        return std::nullopt;
    }
    // The designated application is proved (by its program file, or by the
    // executable of the process asking) before its opens can be examined.
    if (m_area.appOptions() != 0 && !isExempt(request.caller)) {
        if (std::optional<int> handled = checkAppFile(*canonical, request, below)) return handled;
        verifyRunningApplication(request.caller);
    }
    if (!isExamined(*canonical, drive, request.parsedPath, request.caller)) return std::nullopt;

    const bool encryptNew = matchRules(*canonical, m_area, form());
    // The open below keeps the program's access mode: the file system checks
    // the program's rights, and a write-only open stays one. The driver reads
    // the header on its own account (readFile), whatever that mode.
    // An examined open never truncates in the file system: the driver first
    // sees what the file is, so that an encrypted file keeps its header and
    // a file under another key is left as it was.
    const bool truncate = (request.openFlags & O_TRUNC) != 0;
    request.openFlags &= ~O_TRUNC;

    // The slot a served file will take is found before anything is opened
    // or written, so that a full table can never make an encrypted file, or
    // a new one the rules mark, go on as stored. An open that may create
    // such a file is refused before the file system makes it.
    const std::optional<std::size_t> slot = request.systemFileNumber == 0 ? std::nullopt : m_table.allocate();
    const bool writable = (request.flags & platform::kAccessModeMask) != platform::kAccessReadOnly;
    if (!slot && encryptNew && writable && (request.openFlags & O_CREAT) != 0) {
        const int error = unservable(request);
        request.error = static_cast<std::uint16_t>(error);
        return error;
    }

    const FileRequest before = request;
    const int result = below.perform(FileFunction::Open, request);
    if (request.error != 0) return result;

    switch (prepareOpenedFile(before, request, encryptNew, truncate, slot, below)) {
        case OpenDecision::Serve:
        case OpenDecision::Plain:
            return result;
        case OpenDecision::Failed:
            return static_cast<int>(request.error);
        case OpenDecision::Refuse:
            break;
    }
    preparePrivateRequest(before, request);
    (void)below.closeFile(m_private);
    request.error = platform::kAccessDenied;
    recordRefusal(before);
    return platform::kAccessDenied;
}

void Driver::recordRefusal(const FileRequest& request) {
    Refusal refusal;
    refusal.time = static_cast<std::int64_t>(std::time(nullptr));
    if (request.parsedPath && !request.parsedPath->elements.empty())
        refusal.path = request.parsedPath->mountPath();
    else
        refusal.path = request.unparsedName.empty() ? "/" : std::string(request.unparsedName);
    refusal.program = currentProgramName(request.caller);
    {
        std::lock_guard lock(m_refusalLock);
        m_refusals.push_back(refusal);
        while (m_refusals.size() > kRefusalsKept) m_refusals.pop_front();
    }
    if (m_options.onRefusal) m_options.onRefusal(refusal);
    if (!isQuietProgram(request.caller)) show(texts::kDifferentKey, refusal.path, refusal.program);
}

void Driver::preparePrivateRequest(const FileRequest& before, const FileRequest& after) {
    m_private = FileRequest{};
    m_private.resourceHandle = before.resourceHandle;
    m_private.systemFileNumber = before.systemFileNumber;
    m_private.caller = before.caller;
    m_private.fileHandle = after.fileHandle;
}

int Driver::unservable(const FileRequest& request) {
    if (request.systemFileNumber == 0) return EINVAL;
    show(texts::kTableOverflow);
    return ENFILE;
}

Driver::OpenDecision Driver::prepareOpenedFile(const FileRequest& before, FileRequest& after, bool encryptNew,
                                               bool truncate, std::optional<std::size_t> slot, FileSystemBelow& below) {
    const std::uint16_t currentKeyWord = keyWordOf(m_area.areaKey());
    preparePrivateRequest(before, after);

    // The open fails after all: the file is closed, as it was.
    const auto fail = [&](int error) {
        m_private.position = 0;
        (void)below.closeFile(m_private);
        after.error = static_cast<std::uint16_t>(error);
        return OpenDecision::Failed;
    };

    const auto truncateTo = [&](std::int64_t length) {
        m_private.position = length;
        const int result = below.truncateFile(m_private);
        if (result == 0 && m_private.error == 0) {
            after.position = length;
            return true;
        }
        const int error = result != 0 ? result : m_private.error;
        m_private.position = 0;
        (void)below.closeFile(m_private);
        after.error = static_cast<std::uint16_t>(error);
        return false;
    };

    if (after.options == platform::kActionOpenedExisting) {
        m_private.position = 0;
        m_private.length = static_cast<std::uint32_t>(m_header.size());
        m_private.data = m_header.data();
        const int read = below.readFile(m_private);
        // A header that cannot be read leaves open what the file is: the
        // program's bytes could go plain into an encrypted file.
        if (read != 0 || m_private.error != 0) return fail(read != 0 ? read : m_private.error);
        const bool wordCipherFile = read == 0 && m_private.error == 0 && m_private.length == m_header.size() &&
                                    hasWordCipherMark(m_header.data());
        if (wordCipherFile) {
            if (!keyMatches(m_header.data(), currentKeyWord)) return OpenDecision::Refuse;
            if (!slot) return fail(unservable(after));
            if (truncate && !truncateTo(kStoredHeaderSize)) return OpenDecision::Failed;
            registerFile(after, true, *slot);
            return OpenDecision::Serve;
        }
        if (!truncate) return OpenDecision::Plain;
        // A plain file cut to nothing is replaced: the rules decide anew,
        // before it is cut.
        const bool readOnly = (after.flags & platform::kAccessModeMask) == platform::kAccessReadOnly;
        if (encryptNew && !readOnly && !slot) return fail(unservable(after));
        if (!truncateTo(0)) return OpenDecision::Failed;
        after.options = platform::kActionReplaced;
    }

    if ((after.flags & platform::kAccessModeMask) == platform::kAccessReadOnly) return OpenDecision::Plain;
    if (!encryptNew) return OpenDecision::Plain;
    if (!slot) return fail(unservable(after));

    std::uint16_t storedKeyWord = currentKeyWord;
    if (form() == AreaForm::Monitor) storedKeyWord = rotateRight16(storedKeyWord, m_area.level() % 16U);
    std::array<std::uint8_t, KORVELD_HEADER_SIZE> header{};
    std::memcpy(header.data(), korveld::kWordCipherMagic.data(), korveld::kMagicSize);
    std::copy(m_area.templateKeyName().begin(), m_area.templateKeyName().end(),
              header.begin() + korveld::kKeyNameOffset);
    header[korveld::kSubKeyOffset] = m_area.level();
    header[korveld::kKeyValueOffset] = static_cast<std::uint8_t>(storedKeyWord & 0xFF);
    header[korveld::kKeyValueOffset + 1] = static_cast<std::uint8_t>(storedKeyWord >> 8);

    m_private.position = 0;
    m_private.length = static_cast<std::uint32_t>(header.size());
    m_private.data = header.data();
    const int written = below.writeFile(m_private);
    if (written != 0 || m_private.error != 0 || m_private.length != header.size()) {
        // The program's bytes would be stored plain where the rules want
        // them encrypted: the open fails, and the file (new or just cut to
        // nothing) is left empty rather than with part of a header.
        const int error = written != 0 ? written : m_private.error != 0 ? m_private.error : EIO;
        show(texts::kCannotCreateEncrypted);
        m_private.position = 0;
        (void)below.truncateFile(m_private);
        return fail(error);
    }
    registerFile(after, false, slot.value());
    return OpenDecision::Serve;
}

void Driver::registerFile(FileRequest& after, bool existing, std::size_t slot) {
    // The size the open reports is the plain one; a header was just read.
    if (existing) after.position = plainSizeFromStored(after.position).value_or(0);
    m_table.assign(slot, after.systemFileNumber, m_area.areaKey());
}

// ---------------------------------------------------- designated application

std::optional<int> Driver::checkAppFile(const std::string& canonicalPath, FileRequest& request,
                                        FileSystemBelow& below) {
    std::string path = canonicalPath;
    upperCaseAscii(path);
    const std::size_t sep = path.rfind('\\');
    const std::string_view component =
        sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
    if (!beginsWith(m_area.appName(), component)) return std::nullopt;

    const FileRequest before = request;
    const int result = below.perform(FileFunction::Open, request);
    if (request.error != 0) return result;
    if (request.options != platform::kActionOpenedExisting) return result;

    preparePrivateRequest(before, request);
    CheckValue value;
    const bool read = checkValueOf(
        request.position,
        [&](std::int64_t position, std::uint8_t* buffer, std::size_t count, std::size_t& done) {
            m_private.position = position;
            m_private.length = static_cast<std::uint32_t>(count);
            m_private.data = buffer;
            const int r = below.readFile(m_private);
            if (r != 0 || m_private.error != 0) return false;
            done = m_private.length;
            return true;
        },
        value);
    m_private.data = nullptr;
    if (read) judgeApplication(value);
    return result;
}

// The program file of the designated application usually lies outside the
// mount, so its open is never seen here: the executable of the first process
// of that name that asks stands in for it.
void Driver::verifyRunningApplication(const platform::RequestCaller& caller) {
    if (m_flags.test(StateFlag::AppVerified) || m_area.appName().empty()) return;
    if (!isDesignatedApp(caller)) return;
    std::unique_ptr<platform::ProgramImage> image = m_identity.openExecutable(caller.pid);
    if (!image) return;
    CheckValue value;
    const bool read = checkValueOf(
        image->size(),
        [&](std::int64_t position, std::uint8_t* buffer, std::size_t count, std::size_t& done) {
            return image->readAt(position, buffer, count, done);
        },
        value);
    if (read) judgeApplication(value);
}

// The verdict on the designated application's check value: proved, or the
// service goes off with a message.
void Driver::judgeApplication(const CheckValue& value) {
    if (value.sum == m_area.appSum() && value.xorValue == m_area.appXor()) {
        m_flags.set(StateFlag::AppVerified);
        return;
    }
    show(texts::kInvalidApplication);
    m_flags.clear(StateFlag::Active);
    m_flags.clear(StateFlag::AppVerified);
}

}  // namespace driver
