#pragma once
// The process behind a request, from /proc: /proc/<pid>/exe names the
// executable and, opened, is the very file the process was started from, even
// after it was replaced or removed on disk.

#include "platform/ProcessIdentity.h"

#include <cstdint>
#include <optional>

namespace platform::linux_backing {

class ProcFsIdentity final : public ProcessIdentity {
public:
    std::optional<std::string> executablePath(std::uint32_t pid) override;
    std::unique_ptr<ProgramImage> openExecutable(std::uint32_t pid) override;
};

// The process (thread group) that thread `tid` belongs to. FUSE names the
// calling thread; the driver's exempt process and designated application are
// processes, whose threads must all count as one. `tid` itself when /proc
// cannot tell.
std::uint32_t processOfThread(std::uint32_t tid);

}  // namespace platform::linux_backing
