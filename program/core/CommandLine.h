#pragma once
// The command line of a tessaro run: parsed into CommandSettings, then run by
// CommandLineRun.
//
// Options, in either spelling and any letter case: /E or -E (encrypt; the
// rest of the argument is ignored, so /ENCRYPT works), /D or -D (decrypt),
// /K=NAME (book key, 1 to 8 characters), /L=GROUP (monitor group, 1 to 3
// digits, only while the monitor is present), /P=PASSWORD, /R or -R (undo
// interrupted changes and nothing else), /N (with /R: only list them). Every other
// argument names files, and so does any argument that names an
// existing path or holds a "/" after its first character, so that absolute
// paths such as /etc/x or /data/x.txt never turn into options. A /P=
// argument is always the password and is never looked up as a path: the
// secret must not reach the file system.
//
// Options given more than once keep their first occurrence. File
// arguments are all kept, in command-line order.

#include "platform/Secret.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct CommandSettings {
    static constexpr int kModeNone = 3;

    int CmdMode = kModeNone;                // 0 encrypt, 1 decrypt, 3 none given
    std::vector<std::string> CmdFileSpecs;  // as given, command-line order
    std::string CmdKeyName;                 // upper-cased, blank-padded to 8
    int16_t CmdLevel = 0;
    platform::Secret CmdPassword;           // upper-cased; never reported
    std::string CmdEcho;                    // " arg" for each argument but passwords
    bool CmdRestore = false;                // /R: undo interrupted changes, nothing else
    bool CmdListOnly = false;               // /N: with /R, list them and change nothing
};

// Tells whether a path exists (without following a last symbolic link).
using PathExists = std::function<bool(std::string_view)>;
bool pathExistsOnDisk(std::string_view path);

// True for an argument that carries a password (/P= or -P=, any case); such
// arguments are never echoed and are wiped from the process's memory.
bool isPasswordArgument(std::string_view argument);

CommandSettings ParseCommandLine(std::span<const std::string_view> arguments, bool tgdPresent,
                                 const PathExists& exists = pathExistsOnDisk);

// Overwrites the text of every password argument after its "=" in place, so
// that other users no longer read it in /proc/<pid>/cmdline or ps. The
// argument keeps its length. (It was readable from the start of the process
// until this call: TESSARO_PASSWORD has no such window.)
void wipePasswordArguments(int argc, char** argv) noexcept;

// Takes the password from the setting TESSARO_PASSWORD, if set, and removes
// the setting from the environment (wiping its bytes), so that child
// processes do not inherit it.
platform::Secret takePasswordSetting();

}  // namespace core
