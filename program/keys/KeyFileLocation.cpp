/*
 * Picks the key file's path by trying sources in a fixed order and returning at the first that
 * yields one. Only the candidate beside the program is tested on disk; the other paths are
 * returned whether or not a file is there, so a caller has to cope with a missing one. Nothing is
 * cached, so a later call can give another answer once the environment has changed.
 */
#include "program/keys/KeyFileLocation.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keys {

std::optional<std::string> KeyFileLocation::environmentSetting(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string KeyFileLocation::programDirectory() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not report truncation, so a result that fills all 4096 bytes may be cut and
    // counts as not found.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    auto slash = buffer.rfind('/');
    if (slash == std::string::npos) return {};
    // With the program at "/prog" the slash is at 0 and the substring would be empty, which
    // resolve takes for an unknown directory.
    return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

std::string KeyFileLocation::resolve(bool monitorPresent, const std::string& programDir,
                                     const SettingReader& getSetting) {
    auto setting = [&](std::string_view name) -> std::optional<std::string> {
        std::optional<std::string> value = getSetting ? getSetting(name) : environmentSetting(name);
        // environmentSetting already drops empty values; this covers an injected reader.
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    if (auto chosen = setting("TESSARO_KEY_FILE")) return *chosen;
    if (monitorPresent) return setting("TESSARO_TGD_KEY_FILE").value_or(std::string(kDefaultMonitorKeyFile));

    if (!programDir.empty()) {
        std::string beside = programDir + (programDir.back() == '/' ? "" : "/") + std::string(kKeyFileName);
        struct stat st {};
        if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
    }
    std::string dataHome;
    if (auto xdg = setting("XDG_DATA_HOME")) {
        dataHome = *xdg;
    } else {
        std::string home = setting("HOME").value_or("");
        if (home.empty()) {
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
        }
        dataHome = home + "/.local/share";
    }
    return dataHome + "/tessaro/" + std::string(kKeyFileName);
}

}  // namespace keys
