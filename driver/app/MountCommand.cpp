/*
 * Turns an argument list into a MountCommand, and the FUSE options kept in it back into one
 * string. parseMountCommand walks the arguments once; long options go to small setters, and -o
 * lists are split and sorted option by option into kl386's own, refused, left aside, passed on or
 * unknown. Both spellings of a setting, such as --drive=D and -o drive=D, end in the same setter,
 * so limits and messages agree and the later one wins. Each step returns false with a message at
 * the first error, by when the command may be partly filled, so a caller should use it only after
 * true.
 */
#include "driver/app/MountCommand.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>

namespace kl386 {

namespace {

// The message in setSpin spells this limit out as digits, so the two have to change together.
constexpr unsigned kMaxSpin = 10000;

// Options that libfuse and the kernel take as they stand.
constexpr std::array<std::string_view, 17> kPassedOn = {
    "allow_other", "allow_root", "default_permissions", "auto_unmount", "ro",    "rw",      "suid",  "nosuid", "dev",
    "nodev",       "exec",       "noexec",              "async",        "sync",  "atime",   "noatime", "dirsync"};
// ... with a value.
constexpr std::array<std::string_view, 5> kPassedOnWithValue = {"max_read=", "context=", "fscontext=",
                                                                "defcontext=", "rootcontext="};
// Options mount(8) and mount.fuse3 hand on although they mean nothing to the
// file system itself, and the access-time variants, which a FUSE mount
// leaves to the file system below: taken and left aside.
constexpr std::array<std::string_view, 18> kTakenAside = {
    "defaults", "auto",    "noauto",     "user",     "nouser",      "users",      "owner",    "group",   "_netdev",
    "nofail",   "relatime", "norelatime", "strictatime", "nostrictatime", "lazytime", "nolazytime", "diratime",
    "nodiratime"};
// ... with a value, and the name kl386 gives itself in the mount table.
constexpr std::array<std::string_view, 4> kTakenAsideWithValue = {"fsname=", "subtype=", "comment=", "x-"};
// High-level libfuse options that would undo what kl386 relies on (its page
// cache rules, the owners and modes it shows): refused.
constexpr std::array<std::string_view, 12> kRefused = {
    "kernel_cache", "auto_cache", "noauto_cache", "umask",   "uid",         "gid",
    "entry_timeout", "negative_timeout", "attr_timeout", "ac_attr_timeout", "direct_io", "hard_remove"};

bool isOneOf(std::string_view option, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), option) != names.end();
}

// The listed prefixes with a value end in "=", so "max_read=4096" matches while a bare "max_read"
// does not and ends as an unknown option.
bool startsWithOneOf(std::string_view option, std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return option.starts_with(p); });
}

// Splits the --quiet list into upper-case names of at most 12 characters, dropping empty ones:
// "explorer.exe,,verylongname.exe" gives EXPLORER.EXE and VERYLONGNAME. Only ASCII letters change
// case, and there is no escape for a comma here, unlike in splitOptions.
std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // "<=" lets the last name be handled when nothing follows its comma; the loop ends once start
    // is size + 1, which the step past the final end always reaches.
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

// Splits an -o list at its commas; "\," is a comma inside an option.
std::vector<std::string> splitOptions(const std::string& list) {
    // Starts with one empty entry so that back() is valid before the first character is read.
    std::vector<std::string> options(1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The backslash takes whatever character follows as it stands, so "a\,b,c" gives "a,b" and
        // "c", and "\\" gives one backslash. A backslash at the very end has nothing to escape and
        // is kept.
        if (list[i] == '\\' && i + 1 < list.size()) {
            options.back() += list[++i];
        } else if (list[i] == ',') {
            options.emplace_back();
        } else {
            options.back() += list[i];
        }
    }
    // Doubled, leading or trailing commas leave empty entries; they are dropped rather than
    // reported as unknown options.
    std::erase_if(options, [](const std::string& o) { return o.empty(); });
    return options;
}

bool setDrive(const std::string& letter, MountCommand& command, std::string& message) {
    // Any length other than one becomes '\0', which fails the letter test below, so "" and "C:"
    // are refused alike.
    const char c = letter.size() == 1 ? letter[0] : '\0';
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        message = "--drive takes one letter A to Z";
        return false;
    }
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'c' (0x63) becomes 'C'
    // (0x43), and 'C' - 'A' + 1 gives 3. This relies on the letter check above.
    command.drive = static_cast<std::uint8_t>((c & ~0x20) - 'A' + 1);
    return true;
}

bool setThreads(const std::string& value, MountCommand& command, std::string& message) {
    unsigned threads = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "8x"; "", "+8" and " 8" fail with an error code, as do numbers too large for unsigned.
    if (ec != std::errc() || end != value.data() + value.size() || threads < 1 || threads > 256) {
        message = "--threads takes a number from 1 to 256";
        return false;
    }
    command.threads = threads;
    return true;
}

bool setSpin(const std::string& value, MountCommand& command, std::string& message) {
    unsigned spin = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), spin);
    // Unlike the thread count, 0 is accepted here: it turns the spinning off.
    if (ec != std::errc() || end != value.data() + value.size() || spin > kMaxSpin) {
        message = "--spin takes a number of microseconds from 0 to 10000";
        return false;
    }
    command.spinMicroseconds = spin;
    return true;
}

bool setControl(const std::string& path, MountCommand& command, std::string& message) {
    if (path.empty()) {
        message = "--control takes the path of the control channel";
        return false;
    }
    command.controlPath = path;
    return true;
}

bool setSettings(const std::string& path, MountCommand& command, std::string& message) {
    // An empty path means "no settings" in MountCommand, so letting one through would mount
    // without the settings that were asked for.
    if (path.empty()) {
        message = "--settings takes the path of a settings file";
        return false;
    }
    command.settingsPath = path;
    return true;
}

// Keeps the order given and drops only exact repeats; "ro" followed by "rw" stays as both.
// allow_other given together with default_permissions therefore yields the latter once.
void passOn(const std::string& option, MountCommand& command) {
    if (std::find(command.fuseOptions.begin(), command.fuseOptions.end(), option) == command.fuseOptions.end())
        command.fuseOptions.push_back(option);
}

bool takeMountOption(const std::string& option, MountCommand& command, std::string& message) {
    const auto eq = option.find('=');
    // Without "=", eq is npos and the name is the whole option. Only the first "=" separates, so a
    // value may contain more of them.
    const std::string name = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
    if (option == "nonempty") {
        command.nonEmpty = true;
        return true;
    }
    if (option == "debug") {
        command.debug = true;
        command.foreground = true;
        return true;
    }
    // kl386's own options count only with a value; a bare "drive" passes this block and ends as
    // unknown.
    if (eq != std::string::npos) {
        if (name == "control") return setControl(value, command, message);
        if (name == "settings") return setSettings(value, command, message);
        if (name == "drive") return setDrive(value, command, message);
        if (name == "threads") return setThreads(value, command, message);
        if (name == "spin") return setSpin(value, command, message);
    }
    // Compared by name, so "uid=1000" is refused just like "uid"; the lists below look at the
    // whole option instead.
    if (isOneOf(name, kRefused)) {
        message = "mount option " + name + " is not for kl386: the driver decides what the kernel caches and "
                  "which owners and modes the mount shows";
        return false;
    }
    if (isOneOf(option, kTakenAside) || startsWithOneOf(option, kTakenAsideWithValue)) return true;
    if (isOneOf(option, kPassedOn) || startsWithOneOf(option, kPassedOnWithValue)) {
        // default_permissions is added here even when the user left it out, since the modes and
        // owners shown would otherwise not be enforced by the kernel for the other users let in.
        if (option == "allow_other" || option == "allow_root") {
            command.allowOther = true;
            passOn(option, command);
            passOn("default_permissions", command);
            return true;
        }
        passOn(option, command);
        return true;
    }
    message = "unknown mount option " + option;
    return false;
}

bool takeMountOptions(const std::string& list, MountCommand& command, std::string& message) {
    if (list.empty()) {
        message = "-o takes mount options: -o OPTION[,OPTION...]";
        return false;
    }
    for (const std::string& option : splitOptions(list))
        if (!takeMountOption(option, command, message)) return false;
    return true;
}

}  // namespace

bool parseMountCommand(const std::vector<std::string>& arguments, MountCommand& command, std::string& message) {
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument count as operands, as does everything after "--".
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
            continue;
        }
        // The value of an option given as the next argument.
        auto next = [&](std::string& value) {
            // Advances the loop's own index, so the value is not read again as an option; it is
            // taken even when it begins with "-".
            if (i + 1 >= arguments.size()) return false;
            value = arguments[++i];
            return true;
        };
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            // Returns before the operand check, so --help needs no SOURCE or MOUNTPOINT; arguments
            // after it are not looked at, though an error before it still wins.
            command.help = true;
            return true;
        } else if (argument == "--version" || argument == "-V") {
            command.version = true;
            return true;
        } else if (argument == "-f" || argument == "--foreground") {
            command.foreground = true;
        } else if (argument == "-s") {
            // libfuse's single-threaded mode: one request at a time.
            command.threads = 1;
        } else if (argument == "-d" || argument == "--debug") {
            command.debug = true;
            command.foreground = true;
        } else if (argument == "-o") {
            std::string list;
            if (!next(list)) {
                message = "-o takes mount options: -o OPTION[,OPTION...]";
                return false;
            }
            if (!takeMountOptions(list, command, message)) return false;
        } else if (argument.starts_with("-o")) {
            // The attached form, "-oro,nodev"; the exact "-o" has to be tested first, or it would
            // arrive here with an empty list.
            if (!takeMountOptions(argument.substr(2), command, message)) return false;
        } else if (argument == "--control") {
            std::string path;
            if (!next(path)) {
                message = "--control takes the path of the control channel";
                return false;
            }
            if (!setControl(path, command, message)) return false;
        } else if (argument.starts_with("--control=")) {
            if (!setControl(argument.substr(10), command, message)) return false;
        } else if (argument == "--settings") {
            std::string path;
            if (!next(path)) {
                message = "--settings takes the path of a settings file";
                return false;
            }
            if (!setSettings(path, command, message)) return false;
        } else if (argument.starts_with("--settings=")) {
            if (!setSettings(argument.substr(11), command, message)) return false;
        } else if (argument.starts_with("--drive=")) {
            // --drive, --threads, --spin and --quiet exist only with "=" attached; "--drive D" is
            // an unknown option. The substr counts are the lengths of the prefixes, "=" included.
            if (!setDrive(argument.substr(8), command, message)) return false;
        } else if (argument.starts_with("--threads=")) {
            if (!setThreads(argument.substr(10), command, message)) return false;
        } else if (argument.starts_with("--spin=")) {
            if (!setSpin(argument.substr(7), command, message)) return false;
        } else if (argument.starts_with("--quiet=")) {
            // Sets the list even when it comes out empty, so "--quiet=" means no quiet programs,
            // whereas leaving the option out keeps the driver's default.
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

// The reverse of splitOptions: commas and backslashes inside an option are escaped again, so
// "context=a,b" becomes "context=a\,b" and is not cut in two by the reader. No options give an
// empty string.
std::string joinedFuseOptions(const MountCommand& command) {
    std::string joined;
    for (const std::string& option : command.fuseOptions) {
        if (!joined.empty()) joined += ',';
        for (const char c : option) {
            if (c == ',' || c == '\\') joined += '\\';
            joined += c;
        }
    }
    return joined;
}

}  // namespace kl386
