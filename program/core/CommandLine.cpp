#include "program/core/CommandLine.h"

#include "program/core/MessageReporter.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace core {

namespace {

constexpr std::size_t kKeyNameLength = 8;

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "/X" or "-X" followed by `rest`, letters compared without regard to case.
bool hasOption(std::string_view argument, std::string_view rest) {
    if (argument.size() < rest.size() + 1) return false;
    if (argument[0] != '/' && argument[0] != '-') return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (upperAscii(argument[i + 1]) != rest[i]) return false;
    return true;
}

bool holdsInnerSlash(std::string_view argument) {
    return argument.size() > 1 && argument.find('/', 1) != std::string_view::npos;
}

// 1 to 3 characters after "/L="; anything but digits gives 0.
int16_t levelValue(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return static_cast<int16_t>(value);
}

}  // namespace

bool pathExistsOnDisk(std::string_view path) {
    struct stat st {};
    return ::lstat(std::string(path).c_str(), &st) == 0;
}

bool isPasswordArgument(std::string_view argument) { return hasOption(argument, "P="); }

CommandSettings ParseCommandLine(std::span<const std::string_view> arguments, bool tgdPresent,
                                 const PathExists& exists) {
    CommandSettings settings;
    std::vector<std::string> specsBackwards;
    // Visited from the last to the first, each option overwriting what a
    // later one set: the first occurrence on the command line wins.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        const std::string_view arg = *it;
        const bool password = isPasswordArgument(arg);
        if (!password) settings.CmdEcho = " " + escapedName(arg) + settings.CmdEcho;

        const bool looksLikeOption = (!arg.empty() && (arg[0] == '/' || arg[0] == '-'));
        // A password is never looked up as a path: the look-up would hand the
        // secret to the file system, and a file of that name would turn the
        // password into a file operand.
        const bool isPath = looksLikeOption && !password && (holdsInnerSlash(arg) || exists(arg));
        if (!looksLikeOption || isPath) {
            specsBackwards.emplace_back(arg);
        } else if (hasOption(arg, "E")) {
            settings.CmdMode = 0;
        } else if (hasOption(arg, "D")) {
            settings.CmdMode = 1;
        } else if (hasOption(arg, "K=")) {
            if (arg.size() >= 4 && arg.size() <= 3 + kKeyNameLength) {
                std::string name(arg.substr(3));
                for (char& c : name) c = upperAscii(c);
                name.resize(kKeyNameLength, ' ');
                settings.CmdKeyName = std::move(name);
            }
        } else if (hasOption(arg, "L=") && tgdPresent) {
            if (arg.size() >= 4 && arg.size() <= 6) settings.CmdLevel = levelValue(arg.substr(3));
        } else if (hasOption(arg, "R")) {
            settings.CmdRestore = true;
        } else if (hasOption(arg, "N")) {
            settings.CmdListOnly = true;
        } else if (password) {
            platform::Secret text(arg.substr(3));
            std::string upper(text.view());
            for (char& c : upper) c = upperAscii(c);
            settings.CmdPassword.assign(upper);
            platform::wipeMemory(upper.data(), upper.size());
        } else {
            specsBackwards.emplace_back(arg);
        }
    }
    settings.CmdFileSpecs.assign(specsBackwards.rbegin(), specsBackwards.rend());
    return settings;
}

void wipePasswordArguments(int argc, char** argv) noexcept {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || !isPasswordArgument(argv[i])) continue;
        // 'x' rather than zero bytes: ps shows one argument "/P=xxxx" instead
        // of a row of empty ones.
        for (char* p = argv[i] + 3; *p != '\0'; ++p) *p = 'x';
    }
}

platform::Secret takePasswordSetting() {
    static constexpr const char* kSetting = "TESSARO_PASSWORD";
    char* value = std::getenv(kSetting);
    if (value == nullptr) return {};
    platform::Secret password{std::string_view(value)};
    platform::wipeMemory(value, std::strlen(value));
    ::unsetenv(kSetting);
    return password;
}

}  // namespace core
