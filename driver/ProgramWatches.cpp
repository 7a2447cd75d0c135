/*
 * Watches DOS program starts and return-code calls to keep, per machine, the name of the program
 * its top-level shell started, and to refuse shell starts to one configured program.
 * watchProgramStart first learns the shell's path, then either records the name (root shell) or
 * applies the guard with what was recorded earlier; watchReturnCode clears the name again. The
 * lock is not recursive, so machineProgramName and shellPath must be called without holding it.
 */
#include "driver/ProgramWatches.h"

#include <array>
#include <cstring>

#include "driver/CommunicationArea.h"
#include "driver/ProgramFiles.h"

namespace driver {

namespace {

constexpr std::array<std::string_view, 3> kShellNames{"COMMAND.COM", "4DOS.COM", "NDOS.COM"};
constexpr std::string_view kComspec = "COMSPEC=";
constexpr std::uint16_t kPspParentOffset = 0x16;
// A DOS environment is at most 32 KiB; a program path at most 128 bytes.
constexpr std::size_t kEnvironmentLimit = 32768;
constexpr std::size_t kProgramPathLimit = 128;
constexpr std::uint16_t kAccessDenied = 5;

// Copies up to the first zero byte, or the whole span when it has none, so the length never
// exceeds what the machine let us read.
std::string zeroTerminated(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer (a request over the control
    // channel without a block), and memchr must never see one.
    if (bytes.empty()) return {};
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    const void* zero = std::memchr(begin, 0, bytes.size());
    return std::string(begin,
                       zero ? static_cast<const char*>(zero) - begin : static_cast<std::ptrdiff_t>(bytes.size()));
}

}  // namespace

// The parent word is little-endian: with the PSP at 1234h, bytes 34h 12h mean the program is its
// own parent. A missing PSP or unreadable word answers false, which makes the caller treat the
// program as an ordinary one.
bool ProgramWatches::isRootShell(platform::CallingMachine& machine) const {
    const std::optional<std::uint16_t> psp = machine.currentPsp();
    if (!psp) return false;
    const std::span<const std::uint8_t> parent = machine.readable(*psp, kPspParentOffset, 2);
    if (parent.size() < 2) return false;
    return static_cast<std::uint16_t>(parent[0] | (parent[1] << 8)) == *psp;
}

std::string ProgramWatches::programNameFromCall(const platform::RegisterRecord& regs,
                                                platform::CallingMachine& machine) const {
    return zeroTerminated(machine.readable(regs.ds, regs.dx, kProgramPathLimit));
}

platform::ControlOutcome ProgramWatches::watchProgramStart(platform::RegisterRecord& regs,
                                                           platform::CallingMachine& machine,
                                                           const ShellGuardSettings& settings) {
    using platform::ControlOutcome;
    if (regs.al() == 0 || regs.al() == 1) {
        std::string shell{kDefaultShellPath};
        // The parameter block at ES:BX begins with the segment of the new program's environment.
        // The system machine, an unreadable block and an environment without COMSPEC= all leave
        // the default path in place.
        if (!machine.isSystemMachine()) {
            const std::span<const std::uint8_t> block = machine.readable(regs.es, regs.bx, 2);
            if (block.size() == 2) {
                const auto segment = static_cast<std::uint16_t>(block[0] | (block[1] << 8));
                const std::span<const std::uint8_t> env = machine.readable(segment, 0, kEnvironmentLimit);
                for (std::size_t i = 0; i + 1 < env.size(); ++i) {
                    // Two zero bytes in a row end the variables; what follows them is not
                    // searched.
                    if (env[i] == 0 && env[i + 1] == 0) break;
                    // The length is tested first so that memcmp cannot run past the end of the
                    // span.
                    if (env.size() - i >= kComspec.size() &&
                        std::memcmp(env.data() + i, kComspec.data(), kComspec.size()) == 0) {
                        shell = zeroTerminated(env.subspan(i + kComspec.size()));
                        // One place stays reserved for the terminator, so at most 127 characters
                        // are kept.
                        if (shell.size() >= kShellPathCapacity) shell.resize(kShellPathCapacity - 1);
                        break;
                    }
                }
            }
        }
        // Taken only for the store, after the machine's memory has been read.
        std::lock_guard lock(m_lock);
        m_shellPath = std::move(shell);
    }

    const bool rootShell = isRootShell(machine);
    m_flags.assign(StateFlag::InRootShell, rootShell);
    const std::string programPath = programNameFromCall(regs, machine);
    if (rootShell) {
        std::lock_guard lock(m_lock);
        // A start from the root shell is recorded and passed on without reaching the guard, so the
        // user's own shell may start another one.
        m_machineNames[machine.machineId()] = programNameOf(programPath);
        return ControlOutcome::PassedOn;
    }

    // The caller is judged by the name recorded when the root shell started it, not by the program
    // now being started. The comparison is a case-sensitive prefix test.
    if (settings.active && (settings.appOptions & kAppOptionNoShell) != 0 &&
        beginsWith(machineProgramName(machine.machineId()), settings.appName)) {
        const std::size_t sep = programPath.rfind('\\');
        const std::string_view last =
            sep == std::string::npos ? std::string_view(programPath) : std::string_view(programPath).substr(sep + 1);
        bool refuse = beginsWith(programPath, shellPath());
        // Here the table name must begin with the last component, not the reverse, so COMMAND
        // without an extension is refused as well as COMMAND.COM.
        for (std::string_view shellName : kShellNames) refuse = refuse || beginsWith(shellName, last);
        if (refuse) {
            // DOS reports failure by a set carry flag with the error code in AX; Consumed goes
            // with it, as the start is answered here.
            regs.flags |= platform::RegisterRecord::kCarryFlag;
            regs.ax = kAccessDenied;
            return ControlOutcome::Consumed;
        }
    }
    return ControlOutcome::PassedOn;
}

platform::ControlOutcome ProgramWatches::watchReturnCode(platform::RegisterRecord&, platform::CallingMachine& machine) {
    const bool rootShell = isRootShell(machine);
    m_flags.assign(StateFlag::InRootShell, rootShell);
    if (rootShell) {
        std::lock_guard lock(m_lock);
        // Back in the root shell, the started program has ended. The index operator may create an
        // empty entry, which machineProgramName reports just like a missing one.
        m_machineNames[machine.machineId()].clear();
    }
    return platform::ControlOutcome::PassedOn;
}

std::string ProgramWatches::machineProgramName(std::uint32_t machineId) const {
    std::lock_guard lock(m_lock);
    const auto it = m_machineNames.find(machineId);
    return it == m_machineNames.end() ? std::string() : it->second;
}

std::string ProgramWatches::shellPath() const {
    std::lock_guard lock(m_lock);
    return m_shellPath;
}

}  // namespace driver
