#pragma once
// The exit codes of the key tools, tessaro-keys and tollgard, in one table so
// that scripts and tests read the same values from both.

namespace platform {

enum ExitCode : int {
    kExitOk = 0,
    // The command failed or was refused.
    kExitFailure = 1,
    // The arguments, or a name or key word given for the command, were
    // unusable.
    kExitUsage = 2,
};

}  // namespace platform
