#include "driver/app/MountCommand.h"

#include <charconv>

namespace kl386 {

namespace {

constexpr unsigned kMaxSpin = 10000;

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!name.empty()) names.push_back(name.substr(0, 12));
        start = end + 1;
    }
    return names;
}

}  // namespace

bool parseMountCommand(const std::vector<std::string>& arguments, MountCommand& command, std::string& message) {
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            command.help = true;
            return true;
        } else if (argument == "-f" || argument == "--foreground") {
            command.foreground = true;
        } else if (argument == "-d" || argument == "--debug") {
            command.debug = true;
            command.foreground = true;
        } else if (argument.starts_with("--drive=")) {
            const std::string letter = argument.substr(8);
            const char c = letter.size() == 1 ? letter[0] : '\0';
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                message = "--drive takes one letter A to Z";
                return false;
            }
            command.drive = static_cast<std::uint8_t>((c & ~0x20) - 'A' + 1);
        } else if (argument.starts_with("--threads=")) {
            const std::string value = argument.substr(10);
            unsigned threads = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
            if (ec != std::errc() || end != value.data() + value.size() || threads < 1 || threads > 256) {
                message = "--threads takes a number from 1 to 256";
                return false;
            }
            command.threads = threads;
        } else if (argument.starts_with("--spin=")) {
            const std::string value = argument.substr(7);
            unsigned spin = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), spin);
            if (ec != std::errc() || end != value.data() + value.size() || spin > kMaxSpin) {
                message = "--spin takes a number of microseconds from 0 to 10000";
                return false;
            }
            command.spinMicroseconds = spin;
        } else if (argument.starts_with("--quiet=")) {
            command.quietPrograms = splitNames(argument.substr(8));
        } else {
            message = "unknown option " + argument;
            return false;
        }
    }
    if (operands.size() != 2) {
        message = "SOURCE and MOUNTPOINT are needed";
        return false;
    }
    command.source = operands[0];
    command.mountPoint = operands[1];
    return true;
}

}  // namespace kl386
