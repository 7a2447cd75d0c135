#pragma once
// The processes that see files as stored: each running program that opened
// the start marker, until it opens the end marker itself or ends. Several
// may run at once on one mount, and each one's end marker releases only
// itself.
//
// A process is known by its number and its start time: one that ended
// without its end marker leaves the set as soon as that shows (its number no
// longer exists, or names a process started at another time), so that a
// reused number never inherits an exemption.
//
// Not thread-safe: the driver holds its mutex around every call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/ProcessIdentity.h"

namespace driver {

class ExemptProcesses {
public:
    // At most this many at once; a start marker beyond them (after the ended
    // ones are dropped) exempts nothing.
    static constexpr std::size_t kMaxProcesses = 256;

    // The identity must outlive the set.
    explicit ExemptProcesses(platform::ProcessIdentity& identity) : m_identity(identity) {}

    // The start marker of `pid`. False when nothing changed: it was exempt
    // already, it cannot be found (it has ended), or the set is full.
    bool add(std::uint32_t pid);
    // The end marker of `pid`. False when it was not exempt.
    bool remove(std::uint32_t pid);
    // Whether `pid` is exempt. A number whose process has ended since it was
    // added leaves the set here (`dropped` tells).
    [[nodiscard]] bool contains(std::uint32_t pid, bool& dropped);
    // Drops every process that has ended. True when any was dropped.
    bool dropEnded();

    [[nodiscard]] bool empty() const { return m_started.empty(); }
    // The exempt numbers, in ascending order.
    [[nodiscard]] std::vector<std::uint32_t> processes() const;

private:
    [[nodiscard]] bool stillRuns(std::uint32_t pid, std::uint64_t startTime);

    platform::ProcessIdentity& m_identity;
    std::map<std::uint32_t, std::uint64_t> m_started;  // pid -> start time
};

}  // namespace driver
