/*
 * Lets programs work on encrypted files as if they were plain. An open is examined against the
 * settings, the key in the file's header and the rules; a served one gets a slot in m_table with
 * its own copy of the key. Later requests on it have their positions shifted past the header and
 * their data masked, until the last close frees the slot. m_mutex guards the settings area, the
 * exempt process and the shared m_private, m_header and m_gapBuffer; the state flags and the
 * packed view word can be read without it.
 */
#include "driver/Driver.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "driver/DriverTexts.h"
#include "driver/ProgramFiles.h"
#include "driver/RuleMatcher.h"
#include "library/src/HeaderFormat.h"
#include "library/src/WordCipher.h"
#include "platform/Secret.h"

namespace driver {

using platform::FileFunction;
using platform::FileRequest;
using platform::FileSystemBelow;

namespace {

// Signed like the positions, so that sums and comparisons with them stay signed.
constexpr auto kHeaderSize = static_cast<std::int64_t>(korveld::kHeaderSize);
// The furthest logical position whose stored position still fits.
constexpr std::int64_t kMaxLogicalPosition = std::numeric_limits<std::int64_t>::max() - kHeaderSize;
constexpr std::uint16_t kCloseOptionKeepSlot = 2;
// The machine that runs every Linux process; its record stands in when a
// process's program cannot be named.
constexpr std::uint32_t kSystemMachineId = 1;
// The sixteenth byte of a monitor key name is the level's place, so it takes no part in the name
// comparison.
constexpr std::size_t kMonitorKeyNameCompared = 15;

// Only picks the message for a read or write that has not finished; the error itself stays in the
// request.
bool isPending(std::uint16_t error)
{
    return error == platform::kErrorUndefined || error == platform::kErrorInProgress ||
           error == platform::kErrorWouldBlock;
}

// A right rotation by n is a left rotation by 16 - n, and the outer mask turns 16 into 0 when n is
// 0. So 0x0003 rotated right by 1 is rotated left by 15 and gives 0x8001.
std::uint16_t rotateRight16(std::uint16_t w, unsigned bits)
{
    return korveld::rotateLeft16(w, (16U - (bits & 15U)) & 15U);
}

// The driver has to read the header through the same handle, which a write-only open would not
// allow. Other access modes are returned unchanged.
std::uint8_t withReadWriteAccess(std::uint8_t flags)
{
    if ((flags & platform::kAccessModeMask) != platform::kAccessWriteOnly) return flags;
    return static_cast<std::uint8_t>((flags & ~platform::kAccessModeMask) | platform::kAccessReadWrite);
}

// The caller must have a full header in the buffer; both users check the length read before they
// ask.
bool hasWordCipherMark(const std::uint8_t* bytes)
{
    return std::memcmp(bytes, korveld::kWordCipherMagic.data(), korveld::kMagicSize) == 0;
}

// Sets the request's error and returns the same code, because callers look at either one.
int failed(FileRequest& request, int error)
{
    request.error = static_cast<std::uint16_t>(error);
    return error;
}

}  // namespace

// The names are in capitals and matched with beginsWith, so one entry can cover several programs.
// They matter only once an open has been refused.
std::vector<std::string> DriverOptions::defaultQuietPrograms()
{
    // The old platform's shell, the common file managers, and the
    // thumbnailers and indexers that open every file a folder shows.
    return {"EXPLORER.EXE", "NAUTILUS",     "NEMO",         "CAJA",         "THUNAR",
            "DOLPHIN",      "PCMANFM",      "SPACEFM",      "KONQUEROR",    "KIOWORKER",
            "KIO_",         "TUMBLERD",     "GDK-PIXBUF-T", "EVINCE-THUMB", "TOTEM-VIDEO-",
            "FFMPEGTHUMBN", "GNOME-THUMBN", "TRACKER-EXTR", "TRACKER-MINE", "GVFSD"};
}

Driver::Driver(platform::DriverMessages& messages, platform::ProcessIdentity& identity,
               DriverOptions options)
    : m_messages(messages), m_identity(identity), m_options(std::move(options))
{
}

// ---------------------------------------------------------------- start-up

void Driver::startUp(platform::MonitorLink* monitor)
{
    // Stored even if the monitor does not answer; monitorPrivileged dereferences it later, so the
    // link has to live on after this call.
    m_monitor = monitor;
    if (!monitor) return;
    platform::RegisterRecord regs;
    regs.ax = kMonitorRequest;
    regs.flags = 0;
    if (!monitor->callTgd(regs) || regs.ax != kMonitorAnswer) return;
    // From here on rules and keys are read in monitor form, even if one of the returns below
    // leaves the placeholder area in place.
    m_flags.set(StateFlag::MonitorPresent);
    m_monitorSegment = regs.es;
    m_monitorOffset = regs.di;

    const std::uint8_t* word = monitor->mapRealPtr(regs.es, kMonitorAreaWordOffset);
    if (!word) return;
    const auto areaOffset =
        static_cast<std::uint16_t>((word[0] | (word[1] << 8)) - kMonitorAreaBias);
    // The area must lie whole within the monitor's segment.
    if (areaOffset + kAreaSize > 0x10000U) return;
    // The area's last possible start is 0xF000, since 0xF000 + 4096 is just the end of the
    // segment.
    const std::uint8_t* area = monitor->mapRealPtr(regs.es, areaOffset);
    if (!area) return;
    std::array<std::uint8_t, kAreaSize> copy;
    std::memcpy(copy.data(), area, kAreaSize);
    loadArea(copy);
    platform::wipeMemory(copy.data(), copy.size());
}

void Driver::reportStartFailure() { show(texts::kNotFunctioning); }

// ------------------------------------------------------ communication area

AreaForm Driver::form() const
{
    return m_flags.test(StateFlag::MonitorPresent) ? AreaForm::Monitor : AreaForm::Library;
}

bool Driver::monitorPrivileged() const
{
    if (!m_monitor) return false;
    const std::uint8_t* flags = m_monitor->mapRealPtr(
        m_monitorSegment, static_cast<std::uint16_t>(m_monitorOffset + kMonitorFlagsOffset));
    // A monitor whose data area cannot be read is taken as privileged: the
    // service then stays off rather than working against its will.
    if (!flags) return true;
    return (*flags & kMonitorPrivilegeBit) != 0;
}

// The load takes the driver mutex, so an open examined at the same moment
// sees either the old area or the new one, never a mixture.
void Driver::loadArea(std::span<const std::uint8_t, kAreaSize> source)
{
    // Switched off first and set again only for an accepted block, so a rejected one leaves the
    // service off.
    m_flags.clear(StateFlag::Active);
    // The check values of the old application say nothing about the one the new area names.
    m_flags.clear(StateFlag::AppVerified);
    const AreaForm areaForm = form();
    const bool privileged = areaForm == AreaForm::Monitor && monitorPrivileged();
    std::lock_guard lock(m_mutex);
    if (m_area.load(source, areaForm, privileged) == CommunicationArea::LoadOutcome::Accepted)
        m_flags.set(StateFlag::Active);
    // Must run under the mutex and after the load, because it reads the new application options.
    noteViewChange();
}

std::uint8_t Driver::level() const
{
    std::lock_guard lock(m_mutex);
    return m_area.level();
}

std::optional<std::uint32_t> Driver::exemptProcess() const
{
    std::lock_guard lock(m_mutex);
    return m_exempt;
}

// --------------------------------------------------------- control service

platform::ControlOutcome Driver::onInterrupt(platform::RegisterRecord& regs,
                                             platform::CallingMachine& machine)
{
    using platform::ControlOutcome;
    if (regs.ah() == 0x4B && regs.al() != 5) {
        ShellGuardSettings settings;
        {
            // The name is copied out under the mutex, since a load could overwrite the bytes
            // behind the view while the watcher runs.
            std::lock_guard lock(m_mutex);
            settings.appOptions = m_area.appOptions();
            settings.appName = std::string(m_area.appName());
        }
        settings.active = m_flags.test(StateFlag::Active);
        return m_watches.watchProgramStart(regs, machine, settings);
    }
    if (regs.ah() == 0x4D) return m_watches.watchReturnCode(regs, machine);

    switch (regs.ax) {
    case kStatusRequest:
        regs.ax = kStatusAnswerAx;
        regs.bx = kStatusAnswerBx;
        regs.cx = kStatusAnswerCx;
        // DL is 0xFF while the service is on and 0 while it is off.
        regs.setDl(m_flags.test(StateFlag::Active) ? 0xFF : 0x00);
        return ControlOutcome::Consumed;
    case kSwitchOffRequest: {
        m_flags.clear(StateFlag::Active);
        std::lock_guard lock(m_mutex);
        noteViewChange();
        return ControlOutcome::PassedOn;
    }
    case kSetAreaRequest: {
        // A block that cannot be read whole is not taken at all.
        const std::span<const std::uint8_t> block = machine.readable(regs.si, regs.di, kAreaSize);
        // A block that comes back shorter leaves the current area and the service as they were.
        if (block.size() == kAreaSize) loadArea(block.first<kAreaSize>());
        return ControlOutcome::Consumed;
    }
    case kSwitchRequest: {
        m_flags.clear(StateFlag::Active);
        // The view is renewed below whichever way BL switches, even if the state is the same as
        // before.
        if (regs.bl() == 0) m_flags.set(StateFlag::Active);
        std::lock_guard lock(m_mutex);
        noteViewChange();
        return ControlOutcome::Consumed;
    }
    default:
        return ControlOutcome::PassedOn;
    }
}

// ------------------------------------------------------------ key handling

std::uint16_t Driver::keyWordOf(const KeyCopy& key) const
{
    // In monitor form the load has already rotated the word back, so it is the first two bytes,
    // low byte first: 0x34, 0x12 give 0x1234. In library form the sixteen bytes are a text from
    // which the word is computed.
    if (form() == AreaForm::Monitor) return static_cast<std::uint16_t>(key[0] | (key[1] << 8));
    return korveld::keyWordOf(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Compares with the area's current values, so the mutex must be held.
bool Driver::keyMatches(const std::uint8_t* header, std::uint16_t currentKeyWord) const
{
    return headerKeyMatches(header, m_area.templateKeyName(), m_area.level(), currentKeyWord, form());
}

// Takes the expected values as arguments instead of reading the area, so presentedSize can call it
// on its copies after letting go of the mutex. The name, the level and the key word must all
// agree; header must point to a whole header.
bool headerKeyMatches(const std::uint8_t* header, const KeyName& expected, std::uint8_t level,
                      std::uint16_t currentKeyWord, AreaForm form)
{
    const bool monitor = form == AreaForm::Monitor;
    const std::uint8_t* name = header + korveld::kKeyNameOffset;
    const std::size_t compared = monitor ? kMonitorKeyNameCompared : kKeyNameSize;
    bool sameName = true;
    for (std::size_t i = 0; i < compared; ++i) {
        if (name[i] == 0) {
            // A zero in the header's name ends the comparison, and the expected name must end
            // there too: AB matches AB but not ABC. Bytes after the zero are not looked at.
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

    // In library form the level is 0, as only a monitor load sets it, so a header with any other
    // level is refused there.
    if (header[korveld::kSubKeyOffset] != level) return false;
    auto stored = static_cast<std::uint16_t>(header[korveld::kKeyValueOffset] |
                                             (header[korveld::kKeyValueOffset + 1] << 8));
    // Undoes the right rotation made when the header was written: at level 1 the key word 0x0003
    // is stored as 0x8001 and comes back as 0x0003.
    if (monitor) stored = korveld::rotateLeft16(stored, level % 16U);
    return stored == currentKeyWord;
}

// ------------------------------------------------------- process identity

std::string Driver::currentProgramName(const platform::RequestCaller& caller)
{
    // Asked anew for each call, so the answer follows the process that makes the request.
    if (std::optional<std::string> path = m_identity.executablePath(caller.pid))
        return requestProgramNameOf(*path);
    return m_watches.machineProgramName(kSystemMachineId);
}

bool Driver::isDesignatedApp(const platform::RequestCaller& caller)
{
    // Reads the name as a view into the area, so callers hold the mutex.
    return beginsWith(currentProgramName(caller), m_area.appName());
}

bool Driver::isQuietProgram(const platform::RequestCaller& caller)
{
    const std::string name = currentProgramName(caller);
    return std::any_of(m_options.quietPrograms.begin(), m_options.quietPrograms.end(),
                       [&](const std::string& quiet) { return beginsWith(name, quiet); });
}

void Driver::show(std::string_view text)
{
    m_messages.show(platform::DriverMessage{platform::kDriverCaption, text, platform::kDriverMessageStyle});
}

bool Driver::isMarker(std::string_view canonicalPath, std::uint8_t drive, std::string_view name) const
{
    // Each mount signals with the names at its own root, whatever its letter.
    const char letter = (drive >= 1 && drive <= 26) ? static_cast<char>('A' + drive - 1) : 'C';
    // Drive 3 gives a marker under C:\, and a drive without a letter, such as the network drive,
    // is treated as C.
    std::string marker{letter, ':', '\\'};
    marker += name;
    return canonicalPath.size() <= marker.size() &&
           std::string_view(marker).substr(0, canonicalPath.size()) == canonicalPath;
}

// --------------------------------------------------------------- dispatch

int Driver::onRequest(FileFunction function, std::uint8_t drive, FileRequest& request,
                      FileSystemBelow& below)
{
    switch (function) {
    case FileFunction::Read:
    case FileFunction::Write:
    case FileFunction::Seek:
    case FileFunction::Close:
    case FileFunction::Truncate: {
        // Looked up before the mutex is taken, so requests on files that are not served pass
        // without waiting.
        const std::optional<std::size_t> slot = m_table.find(request.systemFileNumber);
        if (!slot) return below.perform(function, request);
        std::unique_lock lock(m_mutex);
        // The open may have been closed on another thread meanwhile.
        if (m_table.find(request.systemFileNumber) != slot) {
            // Let go before the call below, so that only served requests are kept in line.
            lock.unlock();
            return below.perform(function, request);
        }
        // The handlers run to their end with the mutex held: served requests go one at a time,
        // which lets them share m_gapBuffer.
        switch (function) {
        case FileFunction::Read: return handleRead(*slot, request, below);
        case FileFunction::Write: return handleWrite(*slot, request, below);
        case FileFunction::Seek: return handleSeek(request, below);
        case FileFunction::Truncate: return handleTruncate(*slot, request, below);
        default: break;
        }
        // No result means the close is not one that ends the service and has not been performed
        // yet.
        if (std::optional<int> result = handleClose(request, below)) return *result;
        lock.unlock();
        return below.perform(function, request);
    }
    case FileFunction::Open: {
        if ((request.options & platform::kOptionSwapper) != 0) return below.perform(function, request);
        // The service is off: nothing to examine, and no need to queue behind
        // the served requests for the mutex.
        if (!m_flags.test(StateFlag::Active)) return below.perform(function, request);
        std::unique_lock lock(m_mutex);
        // A result means the open has already been carried out below and must not be repeated.
        // Without one the request still has to be performed, and that is done outside the mutex.
        if (std::optional<int> result = handleOpen(drive, request, below)) return *result;
        lock.unlock();
        return below.perform(function, request);
    }
    }
    return below.perform(function, request);
}

bool Driver::isServed(std::uint32_t systemFileNumber) const
{
    return m_table.find(systemFileNumber).has_value();
}

platform::ViewState Driver::viewState() const
{
    // One atomic word carries both values, so they always belong together: the generation in the
    // upper 63 bits, the uniform bit lowest. The word 7 means generation 3, uniform. The acquire
    // pairs with the release in noteViewChange.
    const std::uint64_t view = m_view.load(std::memory_order_acquire);
    return platform::ViewState{view >> 1, (view & 1) != 0};
}

// The service switched off is uniform too: every new open then sees files as
// stored. Opens served before the switch keep their view; the binding keeps
// the two apart by the generation.
void Driver::noteViewChange()
{
    // Uniform means that the view does not depend on who asks: no process is exempt and no
    // designated application is set.
    const bool uniform = !m_exempt && m_area.appOptions() == 0;
    // The callers hold the mutex, so nothing changes the word between this load and the store, and
    // a relaxed load is enough. From the word 7 the next one is 8 or 9.
    const std::uint64_t generation = (m_view.load(std::memory_order_relaxed) >> 1) + 1;
    m_view.store((generation << 1) | (uniform ? 1U : 0U), std::memory_order_release);
}

// ------------------------------------------------------------------- open

std::optional<int> Driver::handleOpen(std::uint8_t drive, FileRequest& request, FileSystemBelow& below)
{
    // Tested again, because the service may have gone off while this open waited for the mutex.
    if (!m_flags.test(StateFlag::Active)) return std::nullopt;
    if ((request.options & platform::kOptionReopen) != 0) return std::nullopt;
    std::optional<std::string> canonical =
        buildCanonicalPath(request, drive, m_driveTargets, m_options.shortNames);
    if (!canonical) return std::nullopt;

    // Both markers are tested before the exemption. In the other order the exempt process could
    // not end its own exemption, as its opens would return at that test. The marker's open itself
    // still goes down to the file system.
    if (isMarker(*canonical, drive, kMarkerRelease)) {
        m_exempt.reset();
        noteViewChange();
        return std::nullopt;
    }
    if (isMarker(*canonical, drive, kMarkerExempt)) {
        m_exempt = request.caller.pid;
        noteViewChange();
        return std::nullopt;
    }
    // The exempt process gets files as stored, header included, and the request is marked as
    // having a view of its own.
    if (m_exempt && *m_exempt == request.caller.pid) {
        request.callerOwnView = true;
        return std::nullopt;
    }

    // The order counts here. The open may be of the application's own program file, which is
    // checked first; otherwise the running caller is checked, which can set AppVerified just in
    // time for the test after it. Programs other than the application get files as stored.
    if (m_area.appOptions() != 0) {
        if (std::optional<int> handled = checkAppFile(*canonical, request, below)) return handled;
        verifyRunningApplication(request.caller);
        if (!m_flags.test(StateFlag::AppVerified)) return std::nullopt;
        if (!isDesignatedApp(request.caller)) return std::nullopt;
    }
    // A network path can form a canonical text from the unparsed name alone, so the parsed path
    // may still be absent here.
    if (!request.parsedPath) return std::nullopt;
    if (isProgramExtension(*request.parsedPath)) return std::nullopt;

    // Decided on the path alone; it counts only if the file turns out to be new or is cut to
    // nothing.
    const bool encryptNew = matchRules(*canonical, m_area, form());
    request.flags = withReadWriteAccess(request.flags);
    // An examined open never truncates in the file system: the driver first
    // sees what the file is, so that an encrypted file keeps its header and
    // a file under another key is left as it was.
    const bool truncate = (request.openFlags & O_TRUNC) != 0;
    request.openFlags &= ~O_TRUNC;

    // Taken after the flags were changed but before the open fills in its results; the driver's
    // own request later draws on both states.
    const FileRequest before = request;
    const int result = below.perform(FileFunction::Open, request);
    if (request.error != 0) return result;

    switch (prepareOpenedFile(before, request, encryptNew, truncate, below)) {
    // For the caller both look alike; they differ only in whether the file got a slot in the
    // table.
    case OpenDecision::Serve:
    case OpenDecision::Plain:
        return result;
    // The file has already been closed below by truncateTo, so only its error is left to report.
    case OpenDecision::Failed:
        return static_cast<int>(request.error);
    case OpenDecision::Refuse:
        break;
    }
    // The open has succeeded below, so it must be closed again before the caller is told it
    // failed, or the handle would stay open. The request is rebuilt first, as reading the header
    // has changed it.
    preparePrivateRequest(before, request);
    (void)below.closeFile(m_private);
    request.error = platform::kAccessDenied;
    // The refusal holds for quiet programs too; just the message is left out.
    if (!isQuietProgram(request.caller)) show(texts::kDifferentKey);
    return platform::kAccessDenied;
}

void Driver::preparePrivateRequest(const FileRequest& before, const FileRequest& after)
{
    // Starting from a fresh request clears the error, position and data pointer of the last use.
    // The file handle comes from after the open, the other identifying fields from before it.
    m_private = FileRequest{};
    m_private.resourceHandle = before.resourceHandle;
    m_private.systemFileNumber = before.systemFileNumber;
    m_private.caller = before.caller;
    m_private.fileHandle = after.fileHandle;
}

Driver::OpenDecision Driver::prepareOpenedFile(const FileRequest& before, FileRequest& after,
                                               bool encryptNew, bool truncate, FileSystemBelow& below)
{
    // Taken from the area, not from a slot, because this file has none yet.
    const std::uint16_t currentKeyWord = keyWordOf(m_area.areaKey());
    preparePrivateRequest(before, after);

    // Cuts the file to a stored length. On failure it closes the file and puts the error into
    // after, so the caller must return Failed at once and not close again.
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

    // After the open, options tells what was done: only a file that already existed can have a
    // header to look at.
    if (after.options == platform::kActionOpenedExisting) {
        m_private.position = 0;
        m_private.length = static_cast<std::uint32_t>(m_header.size());
        m_private.data = m_header.data();
        const int read = below.readFile(m_private);
        // A failed read, or a file shorter than the header, counts as not encrypted.
        const bool wordCipherFile = read == 0 && m_private.error == 0 &&
                                    m_private.length == m_header.size() &&
                                    hasWordCipherMark(m_header.data());
        if (wordCipherFile) {
            // Comes before the truncation, so a file under another key is refused with its
            // contents untouched.
            if (!keyMatches(m_header.data(), currentKeyWord)) return OpenDecision::Refuse;
            // Cutting to the header's length gives an empty file to the program and keeps the
            // header, so none has to be written.
            if (truncate && !truncateTo(kHeaderSize)) return OpenDecision::Failed;
            return registerFile(after, true) ? OpenDecision::Serve : OpenDecision::Plain;
        }
        // An existing plain file stays plain even where the rules ask for encryption, unless the
        // open cuts it.
        if (!truncate) return OpenDecision::Plain;
        // A plain file cut to nothing is replaced: the rules decide anew.
        if (!truncateTo(0)) return OpenDecision::Failed;
        // Reported as replaced; from here on the file is handled like a new one.
        after.options = platform::kActionReplaced;
    }

    // The header could not be written through a read-only handle. Write-only opens were widened to
    // read-write earlier, so they go on.
    if ((after.flags & platform::kAccessModeMask) == platform::kAccessReadOnly) return OpenDecision::Plain;
    if (!encryptNew) return OpenDecision::Plain;

    // In monitor form the header holds the key word rotated right by the level, the reverse of
    // what headerKeyMatches does.
    std::uint16_t storedKeyWord = currentKeyWord;
    if (form() == AreaForm::Monitor) storedKeyWord = rotateRight16(storedKeyWord, m_area.level() % 16U);
    std::array<std::uint8_t, korveld::kHeaderSize> header{};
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
    // A short write counts as a failure too, since a file needs its whole header to be recognised
    // later.
    if (written != 0 || m_private.error != 0 || m_private.length != header.size()) {
        show(texts::kCannotCreateEncrypted);
        return OpenDecision::Plain;
    }
    // Passes false because the position does not include the new header, so there is nothing to
    // take off.
    return registerFile(after, false) ? OpenDecision::Serve : OpenDecision::Plain;
}

// An open numbered 0 cannot be told apart from a free slot; it stays plain.
bool Driver::registerFile(FileRequest& after, bool existing)
{
    if (after.systemFileNumber == 0) return false;
    // Both failing returns come before any change to the request, so a file that stays plain keeps
    // its stored position.
    const std::optional<std::size_t> slot = m_table.allocate();
    if (!slot) {
        show(texts::kTableOverflow);
        return false;
    }
    // The position that the open gave counts the header; a file just cut to its header is reported
    // at 0.
    if (existing) after.position -= kHeaderSize;
    // The slot keeps its own key, so a load of another area does not change how files already open
    // are read and written.
    m_table.assign(*slot, after.systemFileNumber, m_area.areaKey());
    return true;
}

// ---------------------------------------------------- designated application

std::optional<int> Driver::checkAppFile(const std::string& canonicalPath, FileRequest& request,
                                        FileSystemBelow& below)
{
    std::string path = canonicalPath;
    // buildCanonicalPath may add the last component as given, so its case has to be evened out
    // before the comparison.
    upperCaseAscii(path);
    const std::size_t sep = path.rfind('\\');
    const std::string_view component =
        sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
    if (!beginsWith(m_area.appName(), component)) return std::nullopt;

    const FileRequest before = request;
    const int result = below.perform(FileFunction::Open, request);
    // From here on the result is returned, not an empty optional: the open has been performed, and
    // onRequest would otherwise perform it twice.
    if (request.error != 0) return result;
    // A file just created or replaced has no program in it to check.
    if (request.options != platform::kActionOpenedExisting) return result;

    preparePrivateRequest(before, request);
    CheckValue value;
    // The position left by the open serves as the file's size. The reading goes through m_private,
    // so the caller's request keeps its own position and buffer.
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
    // The buffer belongs to the check that has just ended, so the shared request must not keep
    // pointing to it.
    m_private.data = nullptr;
    // A file that could not be read proves nothing either way, so the flags stay as they are.
    if (!read) return result;
    // Both check values must agree. A mismatch switches the service off for all programs, not just
    // for this open.
    if (value.sum == m_area.appSum() && value.xorValue == m_area.appXor()) {
        m_flags.set(StateFlag::AppVerified);
    } else {
        show(texts::kInvalidApplication);
        m_flags.clear(StateFlag::Active);
        m_flags.clear(StateFlag::AppVerified);
    }
    return result;
}

// The program file of the designated application usually lies outside the
// mount, so its open is never seen here: the executable of the first process
// of that name that asks stands in for it.
void Driver::verifyRunningApplication(const platform::RequestCaller& caller)
{
    // Once verified, the application is not read again until a load clears the flag.
    if (m_flags.test(StateFlag::AppVerified) || m_area.appName().empty()) return;
    if (!isDesignatedApp(caller)) return;
    std::unique_ptr<platform::ProgramImage> image = m_identity.openExecutable(caller.pid);
    // Nothing is decided without an image, so the next open by that program tries again.
    if (!image) return;
    CheckValue value;
    // The same check as in checkAppFile, but the bytes come from the running program's executable
    // instead of the file system below.
    const bool read = checkValueOf(
        image->size(),
        [&](std::int64_t position, std::uint8_t* buffer, std::size_t count, std::size_t& done) {
            return image->readAt(position, buffer, count, done);
        },
        value);
    if (!read) return;
    // On a mismatch handleOpen finds AppVerified clear right afterwards and lets the open pass as
    // it is.
    if (value.sum == m_area.appSum() && value.xorValue == m_area.appXor()) {
        m_flags.set(StateFlag::AppVerified);
    } else {
        show(texts::kInvalidApplication);
        m_flags.clear(StateFlag::Active);
        m_flags.clear(StateFlag::AppVerified);
    }
}

// ------------------------------------------------------------ served files

int Driver::handleRead(std::size_t slot, FileRequest& request, FileSystemBelow& below)
{
    const std::int64_t position = request.position;
    // The upper limit keeps position + kHeaderSize from overflowing.
    if (position < 0 || position > kMaxLogicalPosition) return failed(request, EINVAL);
    request.position = position + kHeaderSize;
    const int result = below.perform(FileFunction::Read, request);
    // The caller counts without the header, so its own position is put back whether or not the
    // read worked.
    request.position = position;
    if (isPending(request.error)) show(texts::kReadPending);
    // The length is now what was really read. The mask depends on the logical position, so a read
    // can start anywhere in the file without the bytes before it.
    if (request.error == 0 && request.length > 0)
        korveld::applyWordMask(request.data, request.length, static_cast<std::uint64_t>(position),
                               keyWordOf(m_table.keyOf(slot)));
    return result;
}

int Driver::handleWrite(std::size_t slot, FileRequest& request, FileSystemBelow& below)
{
    const std::int64_t position = request.position;
    // Taking the length off the limit makes sure that the end of the write, with the header added,
    // still fits.
    if (position < 0 || position > kMaxLogicalPosition - request.length) return failed(request, EINVAL);
    // Kept aside, because the write below may change the request's length, and the mask must later
    // come off the whole buffer.
    const std::uint32_t count = request.length;
    std::uint8_t* data = request.data;
    const std::uint16_t keyWord = keyWordOf(m_table.keyOf(slot));

    // A write past the stored end would leave a gap that reads back as mask
    // bytes; it is filled with the cipher of zeros first.
    std::int64_t stored = 0;
    // A write at 0 cannot leave a gap. With ten logical bytes in the file and a write at 25, bytes
    // 10 to 24 are filled first, each position counted after the header. If the size cannot be
    // read, nothing is filled.
    if (position > 0 && below.fileSize(request, stored) == 0 && stored < position + kHeaderSize) {
        if (const int error = fillGap(request, std::max(stored, kHeaderSize), position + kHeaderSize,
                                      keyWord, below))
            return failed(request, error);
    }

    request.position = position + kHeaderSize;
    // The data is masked in the caller's own buffer, so the buffer holds cipher bytes during the
    // call below.
    korveld::applyWordMask(data, count, static_cast<std::uint64_t>(position), keyWord);
    const int result = below.perform(FileFunction::Write, request);
    if (isPending(request.error)) show(texts::kWritePending);
    // Applying the same mask again restores the caller's data. It needs the same position, key
    // word and full count, even if fewer bytes were written.
    korveld::applyWordMask(data, count, static_cast<std::uint64_t>(position), keyWord);
    request.position = position;
    return result;
}

int Driver::handleSeek(FileRequest& request, FileSystemBelow& below)
{
    // From the end needs no shift: the header lies at the start.
    const bool fromEnd = request.flags == platform::kSeekFromEnd;
    // The same limit as in the read, so adding the header cannot overflow. The message and the
    // error are given without a call below.
    if (!fromEnd && (request.position < 0 || request.position > kMaxLogicalPosition)) {
        show(texts::kSeekError);
        return failed(request, EINVAL);
    }
    if (!fromEnd) request.position += kHeaderSize;
    int result = below.perform(FileFunction::Seek, request);
    // A position from the end must not land inside the header.
    if (request.error == 0 && request.position < kHeaderSize) result = failed(request, EINVAL);
    // Back to what the program counts: a stored position five bytes past the header is reported as
    // 5.
    request.position -= kHeaderSize;
    if (request.error != 0) show(texts::kSeekError);
    return result;
}

int Driver::handleTruncate(std::size_t slot, FileRequest& request, FileSystemBelow& below)
{
    const std::int64_t length = request.position;
    if (length < 0 || length > kMaxLogicalPosition) return failed(request, EINVAL);
    // A logical length of 0 still keeps the header, so an emptied file stays encrypted.
    const std::int64_t storedLength = length + kHeaderSize;
    std::int64_t stored = 0;
    // Only lengthening needs filling: the new part must hold the cipher of zeros, or it would read
    // back as mask bytes. Shortening goes straight to the cut.
    if (below.fileSize(request, stored) == 0 && stored < storedLength) {
        if (const int error = fillGap(request, std::max(stored, kHeaderSize), storedLength,
                                      keyWordOf(m_table.keyOf(slot)), below))
            return failed(request, error);
    }
    request.position = storedLength;
    const int result = below.perform(FileFunction::Truncate, request);
    // The caller gets back the length it asked for, without the header.
    request.position = length;
    return result;
}

// Writes masked zeros over the stored range from from up to but not including to, and returns 0 or
// an error code. from must not be less than the header size, or the mask position would go
// negative; both callers see to that with std::max. The mutex must be held for m_gapBuffer.
int Driver::fillGap(const FileRequest& file, std::int64_t from, std::int64_t to, std::uint16_t keyWord,
                    FileSystemBelow& below)
{
    // A request of its own leaves the caller's position, length and data alone.
    FileRequest write;
    write.resourceHandle = file.resourceHandle;
    write.systemFileNumber = file.systemFileNumber;
    write.fileHandle = file.fileHandle;
    write.caller = file.caller;
    while (from < to) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(to - from, static_cast<std::int64_t>(m_gapBuffer.size())));
        // Zeroed in each round, because the mask of the round before is still in the buffer.
        std::fill_n(m_gapBuffer.begin(), count, std::uint8_t{0});
        korveld::applyWordMask(m_gapBuffer.data(), count, static_cast<std::uint64_t>(from - kHeaderSize), keyWord);
        write.position = from;
        write.length = static_cast<std::uint32_t>(count);
        write.data = m_gapBuffer.data();
        write.error = 0;
        const int result = below.writeFile(write);
        if (result != 0 || write.error != 0) return result != 0 ? result : write.error;
        // A write that reports success without writing anything would keep the loop going forever.
        if (write.length == 0) return EIO;
        // Advances by what was written; after a short write the rest is masked anew for its own
        // position.
        from += write.length;
    }
    return 0;
}

std::optional<int> Driver::handleClose(FileRequest& request, FileSystemBelow& below)
{
    // Only the last close of an open ends its service; a close with option
    // value 2 keeps the slot.
    if (request.flags != platform::kCloseFinal || request.options == kCloseOptionKeepSlot)
        return std::nullopt;
    // The close comes first and the slot is freed only if it worked, so a file whose close failed
    // is still served.
    const int result = below.perform(FileFunction::Close, request);
    if (request.error == 0) {
        if (const std::optional<std::size_t> slot = m_table.find(request.systemFileNumber))
            m_table.release(*slot);
    }
    return result;
}

// ------------------------------------------------------------------- stat

std::int64_t Driver::presentedSize(const platform::SizeQuery& query, platform::HeaderSource& header)
{
    const std::int64_t stored = query.storedSize;
    // A file shorter than the header cannot be an encrypted one.
    if (stored < kHeaderSize) return stored;
    // For an open file the table decides, not the header, so the size fits what reads through that
    // open return.
    if (query.systemFileNumber != 0)
        return m_table.find(query.systemFileNumber) ? stored - kHeaderSize : stored;
    if (!m_flags.test(StateFlag::Active) || !query.parsedPath) return stored;

    // Filled under the mutex and compared after it is released, so all three values come from the
    // same area.
    KeyName expectedName;
    std::uint8_t level = 0;
    std::uint16_t keyWord = 0;
    {
        std::lock_guard lock(m_mutex);
        // Carries just what the path builder and the caller tests need. The tests below follow
        // those of handleOpen and should change together with them, or a file's size would not fit
        // its contents.
        FileRequest probe;
        probe.parsedPath = query.parsedPath;
        probe.caller = query.caller;
        const std::optional<std::string> canonical =
            buildCanonicalPath(probe, query.drive, m_driveTargets, m_options.shortNames);
        if (!canonical) return stored;
        // A stat of a marker changes nothing; only an open sets or ends the exemption.
        if (isMarker(*canonical, query.drive, kMarkerRelease) || isMarker(*canonical, query.drive, kMarkerExempt))
            return stored;
        if (m_exempt && *m_exempt == query.caller.pid) return stored;
        // Only looks at the flag: the application is verified during opens, never by a stat.
        if (m_area.appOptions() != 0 &&
            (!m_flags.test(StateFlag::AppVerified) || !isDesignatedApp(query.caller)))
            return stored;
        if (isProgramExtension(*query.parsedPath)) return stored;
        expectedName = m_area.templateKeyName();
        level = m_area.level();
        keyWord = keyWordOf(m_area.areaKey());
    }
    // The file's first bytes are read without the mutex: a stat need not
    // wait for served requests, nor hold them up.
    std::array<std::uint8_t, korveld::kHeaderSize> first{};
    // Fewer bytes than a whole header leave nothing to compare, so the stored size stands.
    if (header.readStart(first.data(), first.size()) < first.size()) return stored;
    if (!hasWordCipherMark(first.data())) return stored;
    // A file under another key keeps its stored size, as its open would be refused. The form comes
    // from a state flag, so it needs no mutex.
    if (!headerKeyMatches(first.data(), expectedName, level, keyWord, form())) return stored;
    return stored - kHeaderSize;
}

}  // namespace driver
