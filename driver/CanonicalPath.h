#pragma once
// The canonical path of a request: one comparable text for the marker files,
// the designated application and the rules, in the old platform's form:
// drive letter, ':', '\' between components, upper case, a redirected drive
// replaced by its target.
//
// The components are taken as stored (UTF-8 here; the old platform's OEM
// bytes) and only a to z change case. Paths are not cut at 260 bytes: a cut
// would let different files meet the same rule, and refusing to form the
// path would show encrypted files as stored.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileSystemHook.h"

namespace driver {

inline constexpr std::uint8_t kNetworkDrive = 0xFF;

// The drive letters that were redirected to another path, and where to.
// Written by the recorder on the thread that redirects, read under the
// driver mutex; its own lock nests inside the driver mutex.
class DriveTargets {
public:
    static constexpr std::size_t kMaxTargetSize = 260;  // with the terminator

    // The redirection recorder: a kind of 1 with a drive 1 to 26 records
    // `target` (replacing the old entry); a target that does not fit leaves
    // the drive as it was.
    void record(std::uint32_t kind, std::uint8_t drive, std::string_view target);
    [[nodiscard]] std::optional<std::string> targetOf(char letter) const;

private:
    mutable std::mutex m_lock;
    std::array<std::optional<std::string>, 26> m_targets;  // guarded by m_lock
};

// The platform's short (8.3) form of a path, in place. There are no short
// names on Linux: the driver runs without one, and every query fails.
class ShortNameQuery {
public:
    virtual ~ShortNameQuery() = default;
    [[nodiscard]] virtual bool toShortForm(std::string& path) = 0;
};

// BuildCanonicalPath: nothing when the request has no path to read (or the
// drive has no letter).
[[nodiscard]] std::optional<std::string> buildCanonicalPath(const platform::FileRequest& request,
                                                            std::uint8_t drive,
                                                            const DriveTargets& targets,
                                                            ShortNameQuery* shortNames);

}  // namespace driver
