#pragma once
// Runs the built programs (tessaro, tessaro-keys, klctl, tollgard, kl386) the
// way a user's shell would: found next to this test executable, in a chosen
// working directory, with an environment of exactly the given settings (so a
// stray TESSARO_* or DISPLAY of the caller never changes a run), in a session
// of their own without a terminal, with standard input from a text, and with
// a bound on the run time after which the program is killed.

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace interop {

using Environment = std::map<std::string, std::string>;

struct ToolResult {
    bool exited = false;  // ended by exit(), within the bound
    int exitCode = -1;
    std::string output;       // standard output
    std::string errorOutput;  // standard error
};

// The directory that holds this test executable and the built programs.
std::string binaryDirectory();
// A built program by name, e.g. "tessaro".
std::string binary(const std::string& name);

// Runs `arguments` (the first is the program's path) in `directory`.
ToolResult runTool(const std::vector<std::string>& arguments, const std::string& directory,
                   const Environment& environment, const std::string& input = {},
                   std::chrono::seconds bound = std::chrono::seconds(60));

// The same for a program that signals every kl386 mount it finds (tessaro):
// it runs in a mount namespace of its own in which only the kl386 mounts
// below `keepBelow` are left, so that its signals never reach the mounts of
// other tests running at the same time. Runs unisolated where the namespace
// cannot be made.
ToolResult runToolSeeingOnlyMountsBelow(const std::string& keepBelow, const std::vector<std::string>& arguments,
                                        const std::string& directory, const Environment& environment,
                                        std::chrono::seconds bound = std::chrono::seconds(120));
// What that run does in its child before exec, for tests that fork their
// own: a private mount table without the kl386 mounts outside `keepBelow`.
void hideForeignKl386Mounts(const std::string& keepBelow);

// Runs `command` with /bin/sh -c, for the ordinary programs a user would use
// on files (cp, cat, sed, shell redirections).
ToolResult runShell(const std::string& command, const std::string& directory, const Environment& environment,
                    std::chrono::seconds bound = std::chrono::seconds(60));

// Starts `arguments` in the background with its output going to `logPath`;
// returns its process id, or -1.
pid_t startTool(const std::vector<std::string>& arguments, const std::string& directory,
                const Environment& environment, const std::string& logPath);
// Waits up to `bound` for a started program; kills it when the bound is
// exceeded. True when it exited with code 0 in time.
bool waitTool(pid_t pid, std::chrono::milliseconds bound);

// A single-quoted word for /bin/sh.
std::string shellQuoted(const std::string& text);

}  // namespace interop
