#include "driver/ExemptProcesses.h"

#include <iterator>

namespace driver {

bool ExemptProcesses::add(std::uint32_t pid) {
    const std::optional<std::uint64_t> started = m_identity.startTime(pid);
    if (!started) return false;
    const auto known = m_started.find(pid);
    if (known != m_started.end()) {
        if (known->second == *started) return false;
        known->second = *started;  // the number was reused by a new process
        return true;
    }
    if (m_started.size() >= kMaxProcesses) (void)dropEnded();
    if (m_started.size() >= kMaxProcesses) return false;
    m_started.emplace(pid, *started);
    return true;
}

bool ExemptProcesses::remove(std::uint32_t pid) { return m_started.erase(pid) != 0; }

bool ExemptProcesses::contains(std::uint32_t pid, bool& dropped) {
    dropped = false;
    const auto known = m_started.find(pid);
    if (known == m_started.end()) return false;
    if (stillRuns(pid, known->second)) return true;
    m_started.erase(known);
    dropped = true;
    return false;
}

bool ExemptProcesses::dropEnded() {
    bool dropped = false;
    for (auto it = m_started.begin(); it != m_started.end();) {
        if (stillRuns(it->first, it->second)) {
            ++it;
        } else {
            it = m_started.erase(it);
            dropped = true;
        }
    }
    return dropped;
}

std::vector<std::uint32_t> ExemptProcesses::processes() const {
    std::vector<std::uint32_t> pids;
    pids.reserve(m_started.size());
    for (const auto& [pid, started] : m_started) pids.push_back(pid);
    return pids;
}

bool ExemptProcesses::stillRuns(std::uint32_t pid, std::uint64_t startTime) {
    const std::optional<std::uint64_t> now = m_identity.startTime(pid);
    return now && *now == startTime;
}

}  // namespace driver
