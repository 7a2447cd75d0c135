#pragma once
// KL386: the transparent encryption driver. It sees every open, read, write,
// seek and close of a mount (FileSystemHook) and the calls of its control
// service (ControlService), serves files encrypted with the word cipher under
// its key as plain data, and encrypts new files in the places its rules mark.
//
// Threads: file requests arrive on the mount's worker threads, control calls
// on the control channel's thread. One driver mutex serialises every served
// request and every examined open while the file system performs it (a
// served read only while it is decided: the file system reads without it),
// and guards the communication area and the driver's scratch.
// Lock order: m_mutex → m_exemptLock; m_mutex → DriveTargets' lock →
// ProgramWatches' lock. The state
// flags are atomic and need no lock; the served-file table is looked up
// without one.

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/CanonicalPath.h"
#include "driver/CommunicationArea.h"
#include "driver/DriverState.h"
#include "driver/ExemptProcesses.h"
#include "driver/ProgramWatches.h"
#include "driver/ServedFileTable.h"
#include "driver/StoredOffsets.h"
#include "platform/ControlService.h"
#include "platform/DriverMessages.h"
#include "platform/FileSystemHook.h"
#include "platform/MonitorLink.h"
#include "platform/ProcessIdentity.h"

namespace driver {

// Control-service requests and answers.
inline constexpr std::uint16_t kStatusRequest = 0xB199;
inline constexpr std::uint16_t kSwitchOffRequest = 0xB19A;
inline constexpr std::uint16_t kSetAreaRequest = 0xB19B;
inline constexpr std::uint16_t kSwitchRequest = 0xB19C;
inline constexpr std::uint16_t kStatusAnswerAx = 0x3355;
inline constexpr std::uint16_t kStatusAnswerBx = 0x03F3;
inline constexpr std::uint16_t kStatusAnswerCx = static_cast<std::uint16_t>(kAreaSize);

// The resident monitor's request and answer, and the places the driver reads.
inline constexpr std::uint16_t kMonitorRequest = 0xB161;
inline constexpr std::uint16_t kMonitorAnswer = 0x61B1;
inline constexpr std::uint16_t kMonitorAreaWordOffset = 0x018F;
inline constexpr std::uint16_t kMonitorAreaBias = 0x2D;
inline constexpr std::uint16_t kMonitorFlagsOffset = 132;
inline constexpr std::uint8_t kMonitorPrivilegeBit = 0x40;

// The marker files' names at the root of a mount. The program's window opens
// the first when it appears and the second when it goes.
inline constexpr std::string_view kMarkerExempt = "RWTKTGD.691";
inline constexpr std::string_view kMarkerRelease = "RWTKTGD.690";

// An open refused because its file is encrypted under another key.
struct Refusal {
    std::int64_t time = 0;  // seconds since 1970
    std::string path;       // in the mount, from its root, '/' between names, as the program named it
    std::string program;    // the program as the driver names it
};
inline constexpr std::size_t kRefusalsKept = 10;

// What the loaded settings say, for the user to see: never the key.
struct SettingsSummary {
    bool active = false;
    bool loaded = false;  // an area with the right mark was taken
    AreaForm form = AreaForm::Library;
    std::string keyName;  // without its trailing blanks and zeros
    std::string appName;
    std::uint8_t appOptions = 0;
    struct Rule {
        std::uint8_t flags = 0;
        std::string pattern;
    };
    std::vector<Rule> rules;
};

struct DriverOptions {
    // Programs (as the driver names them: upper case, first 12 characters)
    // whose refused opens show no message: the programs that browse files
    // for the user. Compared as prefixes of the program's name.
    std::vector<std::string> quietPrograms = defaultQuietPrograms();
    // The platform's short names; none on Linux.
    ShortNameQuery* shortNames = nullptr;
    // The most files served at once; an open that would need one more is
    // refused (ENFILE).
    std::size_t servedFileLimit = ServedFileTable::kDefaultLimit;
    // Told of every open refused for its key, quiet programs' included,
    // right after it is recorded; called with the driver mutex held, so it
    // must return quickly and call no driver function but recentRefusals().
    std::function<void(const Refusal&)> onRefusal;

    static std::vector<std::string> defaultQuietPrograms();
};

// The key check of an existing encrypted file: the header's key name
// against the driver's (over 16 characters, 15 in monitor form; any two "@"
// names pass), its level byte, and its key word (in monitor form turned by
// the level first) against the current key word.
[[nodiscard]] bool headerKeyMatches(const std::uint8_t* header, const KeyName& expected, std::uint8_t level,
                                    std::uint16_t currentKeyWord, AreaForm form);
// Whether a header begins with the word cipher's mark.
[[nodiscard]] bool hasWordCipherMark(const std::uint8_t* header);

struct CheckValue;

class Driver final : public platform::FileSystemHook, public platform::ControlService {
public:
    // The backings must outlive the driver.
    Driver(platform::DriverMessages& messages, platform::ProcessIdentity& identity,
           DriverOptions options = {});
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Start-up: asks the resident monitor (when a link is given) and takes
    // its communication area. The link must outlive the driver: the
    // privilege bit is read from it at every later load. The service is on
    // afterwards only when the monitor's area was loaded and valid.
    void startUp(platform::MonitorLink* monitor);
    // Shows that the driver cannot work (for the start-up around it).
    void reportStartFailure();

    // FileSystemHook
    [[nodiscard]] int onRequest(platform::FileFunction function, std::uint8_t drive,
                                platform::FileRequest& request,
                                platform::FileSystemBelow& below) override;
    [[nodiscard]] std::int64_t presentedSize(const platform::SizeQuery& query,
                                             platform::HeaderSource& header) override;
    [[nodiscard]] bool isServed(std::uint32_t systemFileNumber) const override;
    [[nodiscard]] platform::ViewState viewState() const override;

    // ControlService
    [[nodiscard]] platform::ControlOutcome onInterrupt(platform::RegisterRecord& regs,
                                                       platform::CallingMachine& machine) override;

    // LoadArea: copies and validates a communication area.
    void loadArea(std::span<const std::uint8_t, kAreaSize> source);

    // The drive-target recorder: a drive letter redirected to another path.
    void recordRedirection(std::uint32_t kind, std::uint8_t drive, std::string_view target)
    {
        m_driveTargets.record(kind, drive, target);
    }

    [[nodiscard]] const StateFlags& flags() const { return m_flags; }
    [[nodiscard]] std::uint8_t level() const;
    // The processes that see files as stored now, in ascending order.
    [[nodiscard]] std::vector<std::uint32_t> exemptProcesses() const;
    // The loaded settings as the user may see them.
    [[nodiscard]] SettingsSummary settingsSummary() const;
    // The last kRefusalsKept refusals, oldest first.
    [[nodiscard]] std::vector<Refusal> recentRefusals() const;
    [[nodiscard]] std::size_t servedCount() const { return m_table.servedCount(); }
    [[nodiscard]] std::string shellPath() const { return m_watches.shellPath(); }
    [[nodiscard]] std::string machineProgramName(std::uint32_t machineId) const
    {
        return m_watches.machineProgramName(machineId);
    }

private:
    enum class OpenDecision : std::uint8_t { Serve, Plain, Refuse, Failed };

    [[nodiscard]] AreaForm form() const;
    [[nodiscard]] std::uint16_t keyWordOf(const KeyCopy& key) const;
    [[nodiscard]] bool keyMatches(const std::uint8_t* header, std::uint16_t currentKeyWord) const;
    [[nodiscard]] bool monitorPrivileged() const;
    void show(std::string_view text);
    // A message about one file, from the mount's root, and its program.
    void show(std::string_view text, std::string_view path, std::string_view program);
    // Keeps a refusal of `request` and tells onRefusal. Caller holds m_mutex.
    void recordRefusal(const platform::FileRequest& request);

    // Caller holds m_mutex for all of these.
    [[nodiscard]] bool isExempt(const platform::RequestCaller& caller);
    // Drops the exempt processes that ended without their end marker, at
    // most once a second (each costs a look into /proc).
    void dropEndedExemptsNowAndThen();
    // Whether an open of `canonicalPath` by `caller` is examined (and so a
    // stat by it shows what such an open would serve): the service is on,
    // the path is no marker, the caller is not exempt and is the designated
    // application when there is one, and the file is no program file.
    [[nodiscard]] bool isExamined(std::string_view canonicalPath, std::uint8_t drive,
                                  const platform::ParsedPath* parsedPath, const platform::RequestCaller& caller);
    // `canonical`: the open's canonical path, nothing when it has none.
    std::optional<int> handleOpen(std::uint8_t drive, platform::FileRequest& request, platform::FileSystemBelow& below,
                                  std::optional<std::string> canonical);
    // The open of a marker file: changes who is exempt and returns true;
    // false for any other path. Needs no driver mutex (takes m_exemptLock).
    bool handleMarkerOpen(std::string_view canonicalPath, std::uint8_t drive, const platform::RequestCaller& caller);
    std::optional<int> handleClose(platform::FileRequest& request, platform::FileSystemBelow& below);
    // Reads release `lock` once the key word is taken: the file system reads
    // without the mutex.
    int handleRead(std::unique_lock<std::mutex>& lock, std::size_t slot, platform::FileRequest& request,
                   platform::FileSystemBelow& below);
    // Writes and truncates may grow the file; they release `lock` (on
    // m_mutex) while they fill the gap and hold it again when they return.
    int handleWrite(std::unique_lock<std::mutex>& lock, std::size_t slot, platform::FileRequest& request,
                    platform::FileSystemBelow& below);
    int handleSeek(platform::FileRequest& request, platform::FileSystemBelow& below);
    int handleTruncate(std::unique_lock<std::mutex>& lock, std::size_t slot, platform::FileRequest& request,
                       platform::FileSystemBelow& below);
    // `slot`: the free slot the file takes if it is served; none when the
    // table is full, and then an open that would be served fails.
    OpenDecision prepareOpenedFile(const platform::FileRequest& before, platform::FileRequest& after,
                                   bool encryptNew, bool truncate, std::optional<std::size_t> slot,
                                   platform::FileSystemBelow& below);
    void registerFile(platform::FileRequest& after, bool existing, std::size_t slot);
    // Why an open that must be served cannot be: ENFILE, with "Overflow in
    // PH ", for a full table; EINVAL for an open numbered 0, which the table
    // cannot tell from a free slot.
    int unservable(const platform::FileRequest& request);
    // Grows the served file of `request` from `storedSize` to `storedEnd`
    // stored bytes, writing the cipher of zeros over the gap so that it reads
    // back as zeros (the word cipher has no holes). The new size is checked
    // against the file system's limits and free space first: EFBIG or ENOSPC
    // at once, with nothing written. The gap is filled without the driver
    // mutex, so other files are served meanwhile; requests on this open wait
    // for the growth to end (m_growing). A fill that fails puts the file back
    // to `storedSize`. 0 or an errno value.
    int growStored(std::unique_lock<std::mutex>& lock, std::size_t slot, const platform::FileRequest& request,
                   std::int64_t storedSize, std::int64_t storedEnd, platform::FileSystemBelow& below);
    [[nodiscard]] bool isGrowing(std::uint32_t systemFileNumber) const;
    std::optional<int> checkAppFile(const std::string& canonicalPath, platform::FileRequest& request,
                                    platform::FileSystemBelow& below);
    void verifyRunningApplication(const platform::RequestCaller& caller);
    void judgeApplication(const CheckValue& value);
    [[nodiscard]] std::string currentProgramName(const platform::RequestCaller& caller);
    [[nodiscard]] bool isDesignatedApp(const platform::RequestCaller& caller);
    [[nodiscard]] bool isQuietProgram(const platform::RequestCaller& caller);
    [[nodiscard]] bool isMarker(std::string_view canonicalPath, std::uint8_t drive,
                                std::string_view name) const;
    void preparePrivateRequest(const platform::FileRequest& before, const platform::FileRequest& after);
    // Publishes how processes see files now (viewState) and moves its
    // generation on. Caller holds m_mutex (noteViewChange) or m_exemptLock
    // (publishView, which takes the designated application's presence as
    // the last noteViewChange saw it).
    void noteViewChange();
    void publishView();

    platform::DriverMessages& m_messages;
    platform::ProcessIdentity& m_identity;
    const DriverOptions m_options;
    platform::MonitorLink* m_monitor = nullptr;  // set once at start-up
    std::uint16_t m_monitorSegment = 0;
    std::uint16_t m_monitorOffset = 0;

    StateFlags m_flags;
    ServedFileTable m_table{m_options.servedFileLimit};
    DriveTargets m_driveTargets;
    ProgramWatches m_watches{m_flags};

    // The driver mutex. Held by every served request and examined open for
    // its whole run (a served read only while it is decided, not while the
    // file system reads), by loads of the communication area and by the decisions
    // of stat (not while stat reads a file's first bytes).
    mutable std::mutex m_mutex;
    CommunicationArea m_area;                    // guarded by m_mutex
    // The exempt processes have a lock of their own, nested inside the
    // driver mutex, so that marker opens need no driver mutex.
    mutable std::mutex m_exemptLock;
    ExemptProcesses m_exempt{m_identity};        // guarded by m_exemptLock
    std::chrono::steady_clock::time_point m_lastExemptCheck;  // guarded by m_exemptLock
    std::atomic<bool> m_appDesignated{false};    // m_area names an application; written under m_mutex
    platform::FileRequest m_private;             // guarded by m_mutex
    std::array<std::uint8_t, KORVELD_HEADER_SIZE> m_header{};  // guarded by m_mutex
    // The opens whose files are being grown with the mutex released; every
    // other request on them waits on m_growthEnded.
    std::vector<std::uint32_t> m_growing;        // guarded by m_mutex
    std::condition_variable m_growthEnded;
    bool m_settingsLoaded = false;               // guarded by m_mutex
    // The last refusals; its lock nests inside m_mutex.
    mutable std::mutex m_refusalLock;
    std::deque<Refusal> m_refusals;              // guarded by m_refusalLock
    // viewState: the generation times four, plus one while the view is
    // uniform and two while it is uniform beside the exempt processes.
    // Written under m_mutex, read without it.
    std::atomic<std::uint64_t> m_view{0};
};

}  // namespace driver
