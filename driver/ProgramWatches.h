#pragma once
// The program watches of DOS machines: which program each machine's
// top-level shell last started (the name its file requests are known by),
// the command shell's path, and the guard that keeps the designated
// application from starting a command shell. They run in the calling
// machine, on the control service's thread, without the driver mutex; their
// own lock guards the shell path and the machine records and nests inside
// the driver mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/DriverState.h"
#include "platform/ControlService.h"

namespace driver {

inline constexpr std::string_view kDefaultShellPath = "C:\\COMMAND.COM";

// What the shell guard needs of the driver's configuration at the moment of
// the call.
struct ShellGuardSettings {
    bool active = false;
    std::uint8_t appOptions = 0;
    std::string appName;
};

class ProgramWatches {
public:
    static constexpr std::size_t kShellPathCapacity = 128;  // with the terminator

    explicit ProgramWatches(StateFlags& flags) : m_flags(flags) {}

    // INT 21h function 4Bh with AL other than 5.
    [[nodiscard]] platform::ControlOutcome watchProgramStart(platform::RegisterRecord& regs,
                                                             platform::CallingMachine& machine,
                                                             const ShellGuardSettings& settings);
    // INT 21h function 4Dh.
    [[nodiscard]] platform::ControlOutcome watchReturnCode(platform::RegisterRecord& regs,
                                                           platform::CallingMachine& machine);

    // The program last started from that machine's top-level shell; empty
    // when none runs.
    [[nodiscard]] std::string machineProgramName(std::uint32_t machineId) const;
    [[nodiscard]] std::string shellPath() const;

private:
    // The root-shell test: the current program's PSP names itself as parent.
    bool isRootShell(platform::CallingMachine& machine) const;
    std::string programNameFromCall(const platform::RegisterRecord& regs,
                                    platform::CallingMachine& machine) const;

    StateFlags& m_flags;
    mutable std::mutex m_lock;
    std::string m_shellPath{kDefaultShellPath};           // guarded by m_lock
    std::map<std::uint32_t, std::string> m_machineNames;  // guarded by m_lock
};

}  // namespace driver
