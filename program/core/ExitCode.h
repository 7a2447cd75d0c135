#pragma once
// The exit codes of a command-line run of tessaro, in one table so that
// scripts and tests read the same values.

namespace core {

enum class ExitCode : int {
    // Every matching file was processed (also when none matched).
    kDone = 0,
    // A file failed, the run was stopped by a signal, the login did not
    // succeed, or the report file was refused (a link, not a regular file,
    // another user's): the failures of the run were then written nowhere.
    kFailed = 1,
    // The arguments were unusable; nothing was written to the report.
    kUnusableArguments = 2,
};

constexpr int toInt(ExitCode code) noexcept { return static_cast<int>(code); }

}  // namespace core
