#pragma once
// The process behind a request, from /proc: /proc/<pid>/exe names the
// executable and, opened, is the very file the process was started from, even
// after it was replaced or removed on disk.

#include "platform/ProcessIdentity.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace platform::linux_backing {

class ProcFsIdentity final : public ProcessIdentity {
public:
    std::optional<std::string> executablePath(std::uint32_t pid) override;
    std::unique_ptr<ProgramImage> openExecutable(std::uint32_t pid) override;
    // From /proc/<pid>/stat: clock ticks since boot.
    std::optional<std::uint64_t> startTime(std::uint32_t pid) override;
};

// The process (thread group) that thread `tid` belongs to. FUSE names the
// calling thread; the driver's exempt processes and designated application are
// processes, whose threads must all count as one. `tid` itself when /proc
// cannot tell.
std::uint32_t processOfThread(std::uint32_t tid);

// processOfThread with a memory: a thread's process is looked up once and
// afterwards only confirmed (the thread still is /proc/<process>/task/<tid>),
// which costs one stat instead of reading and parsing the status file. A
// thread id that was reused by another process fails the confirmation and is
// looked up afresh. Safe for concurrent use.
class ThreadProcesses {
public:
    std::uint32_t processOf(std::uint32_t tid);

private:
    static constexpr std::size_t kMaxRemembered = 4096;
    std::mutex m_mutex;  // guards m_known
    std::unordered_map<std::uint32_t, std::uint32_t> m_known;
};

}  // namespace platform::linux_backing
