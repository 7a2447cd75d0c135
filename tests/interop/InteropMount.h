#pragma once
// One kl386 mount for a test, started the way a user starts it (the built
// kl386 in the foreground as a child, its own control channel and monitor
// area settings), and unmounted and reaped when the object goes, also after
// a failed assertion.

#include "tests/interop/ToolRunner.h"

#include <string>
#include <sys/types.h>

namespace interop {

// Why real mounts cannot run here, or empty when they can.
std::string mountUnavailableReason();

class InteropMount {
public:
    // `source` and `point` are existing directories; `environment` holds
    // KL386_CONTROL and TOLLGARD_AREA for kl386 (and for klctl runs).
    InteropMount(std::string source, std::string point, Environment environment);
    ~InteropMount();
    InteropMount(const InteropMount&) = delete;
    InteropMount& operator=(const InteropMount&) = delete;

    // Starts kl386 and waits (bounded) until the mount is in the mount table.
    bool start();
    // Unmounts and waits (bounded) for kl386 to end; true when it ended
    // with exit code 0.
    bool stop();

    // What kl386 wrote to its standard output and error so far.
    std::string log() const;
    const std::string& point() const { return m_point; }

private:
    std::string m_source;
    std::string m_point;
    std::string m_logPath;
    Environment m_environment;
    pid_t m_pid = -1;
};

}  // namespace interop
