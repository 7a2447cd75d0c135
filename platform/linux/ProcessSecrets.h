#pragma once
// Keeps the secrets a program holds (passwords, key texts, key schedules)
// out of core dumps and away from other processes of the same user.

namespace platform::linux_backing {

// Called first thing in main of every program that holds a secret: no core
// dump is ever written (RLIMIT_CORE 0, soft and hard, so a child started
// from here cannot raise it again), and the process is not dumpable
// (PR_SET_DUMPABLE 0), which also hands /proc/<pid>/environ, mem and maps to
// root, so that no other process of the same user reads them. A failure of
// either call is ignored: the program still runs, with the system's defaults.
void keepSecretsOutOfDumps() noexcept;

}  // namespace platform::linux_backing
