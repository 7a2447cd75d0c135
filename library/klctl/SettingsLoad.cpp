#include "library/klctl/SettingsLoad.h"

#include "library/include/korveld.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klctl {

namespace {

constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

// Reads the settings file, which holds a key text: only its owner may be able
// to read or change it.
bool readSettingsFile(const std::string& path, platform::Secret& text, std::string& message) {
    // O_NONBLOCK: a FIFO or a device at the name opens at once and is then
    // refused below, instead of holding the caller for good.
    platform::linux_backing::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        message = path + ": " + std::strerror(error);
        // An fstab line or a quoted argument hands the ~ over as it stands.
        if (error == ENOENT && path.starts_with("~")) message += " (a ~ is not expanded here: write the full path)";
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message = path + ": not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        message = path + " holds a key and must be yours and private (mode " + mode + "); make it so with chmod 600";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileSize) {
        message = path + ": too large for a settings file";
        return false;
    }
    std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
    const auto read = platform::linux_backing::readFullAt(fd.get(), buffer.data(), buffer.size(), 0);
    if (!read.ok()) {
        platform::wipeMemory(buffer.data(), buffer.size());
        message = path + ": " + std::strerror(read.error);
        return false;
    }
    buffer.resize(read.bytes);
    text.assign(buffer);
    platform::wipeMemory(buffer.data(), buffer.capacity());
    return true;
}

}  // namespace

bool prepareSettings(const std::string& path, const MountPlace* place, Settings& settings, SettingsBlock& block,
                     std::string& message) {
    platform::Secret text;
    if (!readSettingsFile(path, text, message)) return false;
    ParseError error;
    if (!parseSettings(text.view(), settings, error, place)) {
        std::string where = path;
        if (error.line) where.append(":").append(std::to_string(error.line));
        message = where + ": " + error.message;
        return false;
    }
    if (!settings.applicationPath.empty()) {
        // The driver knows a process by the file it runs, with every symbolic
        // link resolved (/usr/bin/vi may run /usr/bin/vim.basic): name and
        // check value are taken from that file.
        char resolved[PATH_MAX];
        if (::realpath(settings.applicationPath.c_str(), resolved) == nullptr) {
            message = "cannot find the application " + settings.applicationPath;
            return false;
        }
        settings.applicationPath = resolved;
        settings.appName = programNameOf(settings.applicationPath);
    }
    if (!settings.applicationPath.empty() && !settings.explicitCheck) {
        std::uint8_t check[4] = {};
        if (CALCULATE_CRC(settings.applicationPath.c_str(), check) != 0) {
            message = "cannot read the application " + settings.applicationPath;
            return false;
        }
        settings.appSum = static_cast<std::uint16_t>(check[0] | (check[1] << 8));
        settings.appXor = check[2];
    }
    std::string layout;
    if (!buildBlock(settings, block, layout)) {
        message = path + ": " + layout;
        return false;
    }
    return true;
}

}  // namespace klctl
