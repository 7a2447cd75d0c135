#pragma once
// A file-system hook that passes every request straight to the file system
// below, except where a test has planted a fault: for one file name, one
// entry point of the hook answers with an errno value, throws, or reports
// more bytes than it was asked for; or it holds an open, once performed,
// until the test lets it go. It keeps a log of the requests it saw.
// Safe for the concurrent requests of a mount's threads.

#include "platform/FileSystemHook.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The hook's entry points, as a binding calls them.
enum class HookEntry : std::uint8_t {
    Open,
    Read,
    Write,
    Flush,    // a close that is not the last (kCloseNotFinal)
    Release,  // the last close (kCloseFinal)
    Truncate,
    Size,      // presentedSize of a file by its name
    OpenSize,  // presentedSize through an open of the file
    IsServed,
};

enum class FaultKind : std::uint8_t {
    Errno,               // returns `error` (and sets it in the request)
    BadAlloc,            // throws std::bad_alloc
    RuntimeError,        // throws std::runtime_error
    GenericSystemError,  // throws std::system_error(error, generic_category)
    SystemCategoryError, // throws std::system_error(error, system_category)
    NonStandard,         // throws an int
    Overlong,            // performs the request, then reports one byte more than asked
};

struct HookFault {
    HookEntry entry = HookEntry::Open;
    FaultKind kind = FaultKind::Errno;
    int error = 0;
};

struct HookCall {
    HookEntry entry;
    std::string fileName;  // the last element of the path; "" for the root
};

class FakeFileSystemHook final : public platform::FileSystemHook {
public:
    // From now on, `fault` answers every call of its entry point for files
    // whose last path element is `fileName`.
    void plant(const std::string& fileName, HookFault fault);
    void clearFaults();
    [[nodiscard]] std::vector<HookCall> calls() const;
    // Whether the log holds a call of `entry` for `fileName`.
    [[nodiscard]] bool saw(HookEntry entry, const std::string& fileName) const;

    // From now on, each open of a file whose last path element begins with
    // `prefix` is performed below and then held, unanswered, until letGo():
    // an open that takes its time while other requests go on.
    void holdOpens(const std::string& prefix);
    // Waits, at most `limit`, until such an open is held; whether one is.
    [[nodiscard]] bool waitUntilHeld(std::chrono::milliseconds limit);
    // Lets the held opens answer, and holds no later one.
    void letGo();

    int onRequest(platform::FileFunction function, std::uint8_t drive, platform::FileRequest& request,
                  platform::FileSystemBelow& below) override;
    std::int64_t presentedSize(const platform::SizeQuery& query, platform::HeaderSource& header) override;
    bool isServed(std::uint32_t systemFileNumber) const override;

private:
    // The planted fault for this call, if any; logs the call. Takes m_mutex.
    [[nodiscard]] std::optional<HookFault> note(HookEntry entry, const std::string& fileName) const;

    mutable std::mutex m_mutex;  // guards every member below
    std::map<std::string, std::vector<HookFault>> m_faults;
    std::map<std::uint32_t, std::string> m_names;  // open number -> file name
    mutable std::vector<HookCall> m_calls;
    std::optional<std::string> m_holdPrefix;  // of the names whose opens are held
    unsigned m_holding = 0;                   // opens held now
    std::condition_variable m_held;           // m_holding or m_holdPrefix changed
};

// Throws or returns as `fault` says (not Overlong, which the hook handles).
int raise(const HookFault& fault);

}  // namespace testsupport
