#pragma once
// The Linux backing of the monitor link: the data-area file that `tollgard`
// writes (layout in platform/MonitorAreaFormat.h).
//
// Each callTgd opens the file afresh, so a log-on, a log-off or another user's
// log-on between two calls is seen at the next call, as the monitor's fields
// changed under the old program too. A request with AX = 0xB161 is answered
// (AX = 0x61B1, ES:DI from the file's header) when the file exists, is a
// regular file owned by the current user with no group or other permission
// bits, is exactly kAreaFileSize bytes long and carries the magic; otherwise
// the monitor is absent and AX stays as it was. Other registers of the request
// (BX of the privilege raise among them) are not looked at: the file has no
// inner working to ask. mapRealPtr serves the segment that the last answered
// call named.
//
// The file is read, never mapped: another process (tollgard, the user) can
// truncate it at any moment, and a mapping of a shortened file kills its
// reader with SIGBUS at the next touch. mapRealPtr therefore checks the
// file's size and reads the segment afresh at every call (a short file is no
// monitor: nullptr), and storeReal writes with pwrite under the same check.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/MonitorLink.h"

namespace platform::linux_backing {

// The data-area file's path: the setting TOLLGARD_AREA when set and not
// empty; otherwise $XDG_RUNTIME_DIR/tollgard.area, or
// /run/user/<uid>/tollgard.area without XDG_RUNTIME_DIR.
std::string monitorAreaPath();

class MonitorAreaFile final : public MonitorLink {
public:
    explicit MonitorAreaFile(std::string path);
    ~MonitorAreaFile() override;
    MonitorAreaFile(const MonitorAreaFile&) = delete;
    MonitorAreaFile& operator=(const MonitorAreaFile&) = delete;

    bool callTgd(RegisterRecord& regs) override;
    std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) override;
    bool storeReal(std::uint16_t segment, std::uint16_t offset, std::span<const std::uint8_t> bytes) override;

    const std::string& path() const { return m_path; }

private:
    // The answered file still whole: a regular file of kAreaFileSize bytes.
    bool stillWhole(std::uint16_t segment) const;

    std::string m_path;
    int m_fd = -1;  // the file of the last answered call; -1 when none
    std::uint16_t m_segment = 0;
    bool m_refusalSaid = false;
    std::array<std::uint8_t, 65536> m_image{};  // the segment as last read
};

enum class AreaWriteResult { Written, CannotCreate, WriteFailed };

// Writes a complete data-area file: header for segment:offset and the 65536
// bytes of `segmentImage`, into a temporary file of mode 0600 beside `path`,
// fsync'd and renamed over `path`. On failure the old file (if any) stays.
// Returns the errno of the failing step in `error` when not Written.
[[nodiscard]] AreaWriteResult writeMonitorAreaFile(const std::string& path, std::uint16_t segment,
                                                   std::uint16_t offset,
                                                   std::span<const std::uint8_t> segmentImage,
                                                   int& error);

}  // namespace platform::linux_backing
