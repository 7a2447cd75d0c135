#pragma once
// Where the key file lies (KeyFilePath), decided once at start-up:
//   1. the setting TESSARO_KEY_FILE, when set and not empty;
//   2. with the resident monitor present, the monitor's fixed key-file path,
//      the setting TESSARO_TGD_KEY_FILE, default "/etc/brume/keys.dat";
//   3. KEYS.DAT in the program's directory, when a file of that name is there;
//   4. otherwise $XDG_DATA_HOME/tessaro/KEYS.DAT, or
//      ~/.local/share/tessaro/KEYS.DAT without XDG_DATA_HOME. (The program's
//      directory is usually not the user's to write, so a first key file is
//      made in the user's data directory.)
// Paths are not cut to any length.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keys {

inline constexpr std::string_view kKeyFileName = "KEYS.DAT";
inline constexpr std::string_view kDefaultMonitorKeyFile = "/etc/brume/keys.dat";

struct KeyFileLocation {
    using SettingReader = std::function<std::optional<std::string>(std::string_view)>;

    // Reads the environment; empty values count as unset.
    static std::optional<std::string> environmentSetting(std::string_view name);

    // The directory of the running program (from /proc/self/exe), without a
    // trailing slash; empty when it cannot be found.
    static std::string programDirectory();

    // KeyFilePath for a program in `programDir`. `getSetting` nullptr-like
    // (empty) reads the environment.
    static std::string resolve(bool monitorPresent, const std::string& programDir,
                               const SettingReader& getSetting = {});
};

}  // namespace keys
