#include "library/klctl/Command.h"

#include "library/include/korveld.h"
#include "library/klctl/SettingsFile.h"
#include "platform/linux/ControlChannel.h"
#include "platform/linux/UniqueFd.h"
#include "ProjectVersion.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klctl {

namespace {

constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

void say(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }
void complain(const std::string& text) { std::fprintf(stderr, "klctl: %s\n", text.c_str()); }

// Reads the settings file, which holds a key text: only its owner may be able
// to read or change it.
bool readSettingsFile(const std::string& path, platform::Secret& text) {
    // O_NONBLOCK: a FIFO or a device at the name opens at once and is then
    // refused below, instead of holding klctl for good.
    platform::linux_backing::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        complain(path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        complain(path + ": not a regular file");
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        complain(path + " holds a key and must be yours and private (mode " + mode +
                 "); make it so with chmod 600");
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileSize) {
        complain(path + ": too large for a settings file");
        return false;
    }
    std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
    const auto read = platform::linux_backing::readFullAt(fd.get(), buffer.data(), buffer.size(), 0);
    if (!read.ok()) {
        platform::wipeMemory(buffer.data(), buffer.size());
        complain(path + ": " + std::strerror(read.error));
        return false;
    }
    buffer.resize(read.bytes);
    text.assign(buffer);
    platform::wipeMemory(buffer.data(), buffer.capacity());
    return true;
}

// Why the default control path is not used, when it is not (its private
// directory is another user's, or a link).
void sayControlPathProblem() {
    const std::string problem =
        platform::linux_backing::resolveControlPath(platform::linux_backing::MakeDirectory::No).problem;
    if (!problem.empty()) complain(problem);
}

bool serviceThere() {
    if (IS_TSR_ON() != 0) return true;
    complain("no kl386 answers on " + platform::linux_backing::defaultControlPath());
    sayControlPathProblem();
    return false;
}

bool serviceOn() { return IS_TSR_ACTIVE() == 0xFF; }

ExitCode load(const std::string& path) {
    platform::Secret text;
    if (!readSettingsFile(path, text)) return ExitCode::BadSettings;
    Settings settings;
    ParseError error;
    if (!parseSettings(text.view(), settings, error)) {
        std::string where = path;
        if (error.line) where.append(":").append(std::to_string(error.line));
        complain(where + ": " + error.message);
        return ExitCode::BadSettings;
    }
    if (!settings.applicationPath.empty()) {
        // The driver knows a process by the file it runs, with every symbolic
        // link resolved (/usr/bin/vi may run /usr/bin/vim.basic): name and
        // check value are taken from that file.
        char resolved[PATH_MAX];
        if (::realpath(settings.applicationPath.c_str(), resolved) == nullptr) {
            complain("cannot find the application " + settings.applicationPath);
            return ExitCode::BadSettings;
        }
        settings.applicationPath = resolved;
        settings.appName = programNameOf(settings.applicationPath);
    }
    if (!settings.applicationPath.empty() && !settings.explicitCheck) {
        std::uint8_t check[4] = {};
        if (CALCULATE_CRC(settings.applicationPath.c_str(), check) != 0) {
            complain("cannot read the application " + settings.applicationPath);
            return ExitCode::BadSettings;
        }
        settings.appSum = static_cast<std::uint16_t>(check[0] | (check[1] << 8));
        settings.appXor = check[2];
    }
    SettingsBlock block;
    std::string message;
    if (!buildBlock(settings, block, message)) {
        complain(path + ": " + message);
        return ExitCode::BadSettings;
    }
    if (!serviceThere()) return ExitCode::NoService;
    if (SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size())) != 0) {
        complain("the settings could not be handed over");
        return ExitCode::BadSettings;
    }
    if (!serviceOn()) {
        complain("settings handed over, but the service is off (refused by the driver or by the monitor)");
        return ExitCode::ServiceStayedOff;
    }
    say("settings loaded; the service is on");
    return ExitCode::Ok;
}

}  // namespace

bool parseCommand(const std::vector<std::string>& allArguments, Command& command, std::string& message) {
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < allArguments.size(); ++i) {
        const std::string& a = allArguments[i];
        if (a == "--control" || a.starts_with("--control=")) {
            std::string path;
            if (a == "--control") {
                if (i + 1 >= allArguments.size()) {
                    message = "--control takes the path of a control channel";
                    return false;
                }
                path = allArguments[++i];
            } else {
                path = a.substr(10);
            }
            if (path.empty()) {
                message = "--control takes the path of a control channel";
                return false;
            }
            command.controlPath = path;
        } else {
            arguments.push_back(a);
        }
    }
    for (const std::string& a : arguments) {
        if (a == "-h" || a == "--help") {
            command.action = Action::Help;
            return true;
        }
        if (a == "--version") {
            command.action = Action::Version;
            return true;
        }
    }
    if (arguments.empty()) {
        message = "a command is missing";
        return false;
    }
    const std::string& verb = arguments[0];
    const std::size_t operands = arguments.size() - 1;
    if (verb == "help") {
        command.action = Action::Help;
        return true;
    }
    if (verb == "load") {
        if (operands != 1) {
            message = "load takes one settings file";
            return false;
        }
        command.action = Action::Load;
        command.settingsPath = arguments[1];
        return true;
    }
    const Action action = verb == "status" ? Action::Status
                          : verb == "on"   ? Action::On
                          : verb == "off"  ? Action::Off
                                           : Action::Help;
    if (action == Action::Help) {
        message = "unknown command \"" + verb + "\"";
        return false;
    }
    if (operands != 0) {
        message = verb + " takes no operand";
        return false;
    }
    command.action = action;
    return true;
}

ExitCode run(const Command& command) {
    // The library's service calls find the channel through KL386_CONTROL.
    if (!command.controlPath.empty()) ::setenv("KL386_CONTROL", command.controlPath.c_str(), 1);
    switch (command.action) {
    case Action::Help:
        std::fputs(kUsage, stdout);
        return ExitCode::Ok;
    case Action::Version:
        say(std::string("klctl ") + TESSARO_VERSION);
        return ExitCode::Ok;
    case Action::Status: {
        const std::uint16_t area = IS_TSR_ON();
        if (area == 0) {
            say("kl386: no service on " + platform::linux_backing::defaultControlPath());
            sayControlPathProblem();
            return ExitCode::NoService;
        }
        say(std::string("kl386: service present, ") + (serviceOn() ? "on" : "off") + ", area of " +
            std::to_string(area) + " bytes");
        return ExitCode::Ok;
    }
    case Action::On:
    case Action::Off: {
        if (!serviceThere()) return ExitCode::NoService;
        const bool on = command.action == Action::On;
        SET_TSR_ONOFF(on ? 1 : 0);
        if (serviceOn() != on) {
            complain(std::string("the service did not switch ") + (on ? "on" : "off"));
            return ExitCode::ServiceStayedOff;
        }
        say(std::string("kl386: service ") + (on ? "on" : "off"));
        return ExitCode::Ok;
    }
    case Action::Load:
        return load(command.settingsPath);
    }
    return ExitCode::Usage;
}

}  // namespace klctl
