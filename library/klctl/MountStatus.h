#pragma once
// What a running kl386 tells its users beside its control channel, in the
// file `<channel>.status` (the user's own, mode 0600, replaced whole at every
// change): where its mount is and with which drive letter, the key name and
// the rules of the loaded settings (never the key), and the last opens it
// refused for their key. `klctl status` shows it, `klctl check` matches paths
// against its rules, and `klctl load` takes rules written as paths of this
// system in the drive form of that mount.
//
// One item a line, `name value...`; values are separated by one blank, and
// blanks, control characters and '\' inside a value are written as '\' and
// three octal digits, as the mount table writes names:
//   mount /home/ann/plain
//   drive C
//   settings loaded | none
//   key-name PROJ
//   application NAME OPTIONS
//   rule FLAGS PATTERN             (flags as a decimal number)
//   refusal TIME PROGRAM PATH      (seconds since 1970; PATH in this system,
//                                   one longer than 512 bytes as "/..." and
//                                   its last components)

#include "library/klctl/SettingsFile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace klctl {

struct RefusalNote {
    std::int64_t time = 0;
    std::string program;
    std::string path;
};

struct MountStatus {
    std::string mountPoint;
    char drive = 'C';
    bool settingsLoaded = false;
    std::string keyName;
    std::string appName;
    unsigned appOptions = 0;
    std::vector<Rule> rules;
    std::vector<RefusalNote> refusals;  // oldest first
};

std::string statusFileOf(const std::string& controlPath);

std::string formatStatus(const MountStatus& status);
// False when the text is no status.
bool parseStatus(std::string_view text, MountStatus& status);

// Replaces the file at `path` with the status (a new file renamed over it).
bool writeStatusFile(const std::string& path, const MountStatus& status);
// False with the reason when there is no usable status file at `path` (none,
// not a regular file, another user's, unreadable).
bool readStatusFile(const std::string& path, MountStatus& status, std::string& problem);

}  // namespace klctl
