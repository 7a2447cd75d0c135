/*
 * Turns the words of a klctl command line into a Command and carries it out against one running
 * kl386 mount. parseCommand() fills the struct; run() puts a given --control path into the
 * environment before it dispatches, so that everything done later talks to the same channel. What
 * is known of the mount comes from two places: the service calls tell whether kl386 answers and is
 * on, while the status file beside the channel tells the mount point, drive, rules and refusals.
 * Answers go to stdout and complaints to stderr, and the outcome becomes the ExitCode.
 */
#include "library/klctl/Command.h"

#include "library/include/korveld.h"
#include "driver/RuleMatcher.h"
#include "library/klctl/MountStatus.h"
#include "library/klctl/SettingsLoad.h"
#include "platform/linux/ControlChannel.h"
#include "platform/linux/UniqueFd.h"
#include "ProjectVersion.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace klctl {

namespace {

void say(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }
void complain(const std::string& text) { std::fprintf(stderr, "klctl: %s\n", text.c_str()); }

// Why the default control path is not used, when it is not (its private
// directory is another user's, or a link).
// Whether something listens on the Unix socket at `path`.
bool answers(const std::string& path) {
    sockaddr_un address {};
    // The path must fit together with its closing zero byte. Linux gives sun_path 108 bytes, so
    // 107 is the longest path tried; a longer one counts as not answering instead of being cut to
    // the name of another socket.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::linux_backing::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Nothing is sent: that connect() succeeds is the whole answer. A socket file whose listener
    // is gone still exists on disk but refuses the connection, which gives false here.
    return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Mounts started with --control answer on channels of their own: those of
// this user's beside `channel` (each with a status file naming its mount)
// are named, so that a user with two vaults finds the --control to give.
void sayOtherChannels(const std::string& channel) {
    const auto slash = channel.find_last_of('/');
    // The directory to search: "kl.control" gives ".", "/kl.control" gives "/", and
    // "/run/user/1000/kl.control" gives "/run/user/1000". The root needs its own case because the
    // part before its slash is empty.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : channel.substr(0, slash);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = (directory == "/" ? "" : directory) + "/" + entry->d_name;
        struct stat st {};
        // lstat() judges the entry itself, so a link to a socket is passed over, as are ".", ".."
        // and ordinary files. These cheap tests come before the status file is read and the socket
        // is tried.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) continue;
        MountStatus status;
        std::string problem;
        if (!readStatusFile(statusFileOf(path), status, problem) || status.mountPoint.empty()) continue;
        if (!answers(path)) continue;  // left behind by a kl386 that was killed
        found.push_back("  klctl --control " + path + "   (the mount at " + status.mountPoint + ")");
    }
    ::closedir(dir);
    if (found.empty()) return;
    // readdir() gives the entries in no fixed order; sorting keeps the list the same from one call
    // to the next.
    std::sort(found.begin(), found.end());
    complain("mounts of yours answer on other channels:");
    for (const std::string& line : found) std::fprintf(stderr, "%s\n", line.c_str());
}

void sayControlPathProblem() {
    const std::string problem =
        platform::linux_backing::resolveControlPath(platform::linux_backing::MakeDirectory::No).problem;
    if (!problem.empty()) {
        complain(problem);
        return;
    }
    // A channel that is there but another user's answers nobody else: say
    // so, instead of leaving the user to think that no mount runs.
    const std::string channel = platform::linux_backing::defaultControlPath();
    struct stat st {};
    // Asked without following links, so that the owner compared below is that of the channel entry
    // itself. A missing channel leads to the search for other mounts, a forbidden directory is
    // explained, and other errors add nothing to the message that the caller has printed already.
    if (::lstat(channel.c_str(), &st) != 0) {
        if (errno == EACCES)
            complain(channel + ": " + std::strerror(EACCES) + ": it lies in a directory of another user's, and a " +
                     "kl386 mount answers only the user who mounted it");
        else if (errno == ENOENT)
            sayOtherChannels(channel);
        return;
    }
    if (st.st_uid != ::getuid()) {
        // A uid without an account entry gives null here; the bare number is shown then.
        const passwd* owner = ::getpwuid(st.st_uid);
        complain(channel + " belongs to another user (" +
                 (owner ? std::string(owner->pw_name) : "uid " + std::to_string(st.st_uid)) +
                 "), and a kl386 mount answers only the user who mounted it");
    }
}

// Prints its own complaint, so a caller only has to return NoService. The status command tests
// IS_TSR_ON() itself instead, because there a missing service is an answer for stdout and not an
// error message.
bool serviceThere() {
    if (IS_TSR_ON() != 0) return true;
    complain("no kl386 answers on " + platform::linux_backing::defaultControlPath());
    sayControlPathProblem();
    return false;
}

// The flag means something only once IS_TSR_ON() has found the service, so call this after that
// test, as the callers here do.
bool serviceOn() { return IS_TSR_ACTIVE() == 0xFF; }

// The mount of the channel, from the status file its kl386 keeps beside it.
bool channelStatus(MountStatus& status, std::string& problem) {
    return readStatusFile(statusFileOf(platform::linux_backing::defaultControlPath()), status, problem);
}

// Writes a rule in the form "name = pattern". Bit 0x01 chooses encrypt over exclude and bit 0x02
// adds "-names": flags 3 give "encrypt-names", flags 0 give "exclude".
std::string ruleText(const Rule& rule) {
    std::string name = (rule.flags & 0x01) ? "encrypt" : "exclude";
    if (rule.flags & 0x02) name += "-names";
    return name + " = " + rule.pattern;
}

std::string timeText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local {};
    char text[32] = "?";
    if (::localtime_r(&t, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Works in an order that keeps failures apart: the settings file is read and checked first, so a
// bad file is reported as BadSettings even when no kl386 runs and nothing reaches the service.
// Only then is the service looked for, the block handed over and the result read back.
ExitCode load(const std::string& path) {
    // Rules written as paths of this system are taken in the drive form of
    // the channel's mount, when it is known.
    MountStatus status;
    std::string problem;
    const bool known = channelStatus(status, problem);
    const MountPlace place{status.mountPoint, status.drive};
    Settings settings;
    SettingsBlock block;
    std::string message;
    if (!prepareSettings(path, known ? &place : nullptr, settings, block, message)) {
        complain(message);
        // Without a running kl386 its mount is not known either: say so.
        if (!known && IS_TSR_ON() == 0)
            complain("no kl386 answers on " + platform::linux_backing::defaultControlPath());
        return ExitCode::BadSettings;
    }
    if (!serviceThere()) return ExitCode::NoService;
    if (SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size())) != 0) {
        complain("the settings could not be handed over");
        return ExitCode::BadSettings;
    }
    // A result of 0 above says only that the block was handed over, not that it was accepted. The
    // active flag, read afterwards, is what shows whether the service runs with it.
    if (!serviceOn()) {
        complain("settings handed over, but the service is off (refused by the driver or by the monitor)");
        return ExitCode::ServiceStayedOff;
    }
    say("settings loaded; the service is on");
    return ExitCode::Ok;
}

// A status file that cannot be used is reported as part of the answer and does not change the exit
// code, since run() has already found the service by then.
void showStatus() {
    MountStatus status;
    std::string problem;
    if (!channelStatus(status, problem)) {
        say("mount: not known (" + problem + ")");
        return;
    }
    say("mount: " + status.mountPoint + " (drive " + status.drive + ":)");
    if (!status.settingsLoaded) {
        say("settings: none loaded; no new file is encrypted until settings are loaded (klctl load FILE)");
    } else {
        say("key name: " + status.keyName);
        if (status.appOptions != 0)
            say("application: " + status.appName + " (options " + std::to_string(status.appOptions) +
                "; only it is served)");
        if (status.rules.empty()) say("rules: none; no new file is encrypted");
        else say("rules:");
        for (const Rule& rule : status.rules) say("  " + ruleText(rule));
    }
    if (status.refusals.empty()) {
        say("refused opens: none");
    } else {
        say("refused opens (encrypted under another key), the last " + std::to_string(status.refusals.size()) + ":");
        // Walks the list backwards, so the entry at its end is shown first.
        for (auto it = status.refusals.rbegin(); it != status.refusals.rend(); ++it)
            say("  " + timeText(it->time) + "  " + it->program + "  " + it->path);
    }
}

// The directory part of a pattern or path (up to and with its last '\').
std::string_view directoryPart(std::string_view text) {
    const std::size_t name = driver::namePartOffset(text);
    return text.substr(0, name);
}

std::size_t dotsIn(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')); }

// Why an encrypt rule that comes close does not take the path, or nothing.
std::string nearMiss(const Rule& rule, std::string_view path) {
    // Tries two explanations in turn: a folder rule that does not reach into subfolders, then a
    // '*' that meets too many dots. An empty result means that neither applies. Both arguments are
    // compared byte by byte, so they must be in the same drive form and letter case.
    const std::string_view patternDirectory = directoryPart(rule.pattern);
    const std::string_view pathDirectory = directoryPart(path);
    const std::string_view patternName = std::string_view(rule.pattern).substr(patternDirectory.size());
    const std::string_view pathName = path.substr(pathDirectory.size());
    const bool wildDirectory = patternDirectory.find_first_of("*?") != std::string_view::npos;
    const bool namesFolderContents = patternName.empty() || patternName.find_first_of("*?") != std::string_view::npos;
    if (!patternDirectory.empty() && !wildDirectory && namesFolderContents && !(rule.flags & 0x02) &&
        pathDirectory.size() > patternDirectory.size() && pathDirectory.starts_with(patternDirectory)) {
        const bool root = patternDirectory.size() == 3 && patternDirectory[1] == ':';
        const std::string directory(patternDirectory);
        return ruleText(rule) + " covers only files directly in " + directory + (root ? " (the mount's root)" : "") +
               ", not in its folders; for the whole tree below it write encrypt-names = " + directory +
               "*.*.* (each \".*\" takes one dot more in a name), or a rule per folder (encrypt = " + directory +
               "FOLDER)";
    }
    // The directory agrees in three ways: the pattern has none, both are equal, or a "-names" rule
    // stands somewhere above the path. Only then can the dots in the name be the reason: *.* has
    // one dot and A.B.TXT has two, so *.*.* is suggested.
    const bool directoryFits = patternDirectory.empty() || pathDirectory == patternDirectory ||
                               ((rule.flags & 0x02) && pathDirectory.starts_with(patternDirectory));
    if (directoryFits && patternName.find('*') != std::string_view::npos && dotsIn(pathName) > dotsIn(patternName)) {
        return ruleText(rule) + " does not take " + std::string(pathName) + ": '*' stops at a '.', so " +
               std::string(patternName) + " matches no name with more dots than it has; add a pattern with one \".*\" " +
               "more (" + std::string(patternName) + ".*)";
    }
    return {};
}

// `path` with its longest existing beginning resolved (links followed) and
// the rest as written: where a new file at `path` is really made.
std::string resolvedPath(const std::string& path) {
    std::string existing = path;
    std::string rest;
    char resolved[PATH_MAX];
    // realpath() fails while some component is missing, so the path loses one component from its
    // end per turn and `rest` collects them. With only /mnt/v existing, /mnt/v/new/a.txt is cut
    // twice, rest becomes "/new/a.txt", and the resolved /mnt/v goes in front. If nothing below
    // the root exists, the path comes back as written.
    while (::realpath(existing.c_str(), resolved) == nullptr) {
        const auto slash = existing.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return path;
        rest = existing.substr(slash) + rest;
        existing.resize(slash);
    }
    return std::string(resolved) + rest;
}

// Foretells what would happen to a new file without making one: it runs the driver's own rule
// matching here, over the rules in the status file. Ok means that the file would be encrypted
// right now; a matching rule with the service off still gives StoredPlain, so a script can rely on
// the exit code alone.
ExitCode check(const std::string& given) {
    if (!serviceThere()) return ExitCode::NoService;
    MountStatus status;
    std::string problem;
    if (!channelStatus(status, problem)) {
        complain("cannot tell where the mount is: " + problem);
        return ExitCode::NoService;
    }
    std::string path = given;
    // A relative path is joined to the current directory, because the mount point is compared with
    // full paths. An empty operand thus stands for the current directory itself.
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            complain(std::string("cannot tell the current directory: ") + std::strerror(errno));
            return ExitCode::Usage;
        }
        path = std::string(cwd) + "/" + path;
    }
    const MountPlace place{status.mountPoint, status.drive};
    // A link on the way takes a new file where it leads: the driver sees
    // that place, in the mount or out of it.
    const std::string where = resolvedPath(path);
    std::optional<std::string> driveForm = driveFormOf(where, place);
    // When the path as written lies in the mount but its resolved form does not, a link on the way
    // is the cause. The second look at the unresolved path picks the message that says so.
    if (!driveForm) {
        if (driveFormOf(path, place))
            complain(given + " leads out of the mount at " + status.mountPoint + " (to " + where +
                     "): kl386 stores no file there");
        else
            complain(given + " is not in the mount at " + status.mountPoint + " (drive " + status.drive +
                     ":): kl386 stores no file there");
        return ExitCode::Usage;
    }
    // Closing '\' characters are cut only while more than three characters are left, so the root
    // "V:\" keeps its own.
    std::string canonical = *driveForm;
    // The driver matches the upper-cased path; a closing '\' names no file.
    while (canonical.size() > 3 && canonical.back() == '\\') canonical.pop_back();
    driver::upperCaseAscii(canonical);
    // A folder is no place for a new file: the answer is for a file in it.
    std::string head = given + " (" + canonical + "): a new file here ";
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        canonical += canonical.back() == '\\' ? "NEW.TXT" : "\\NEW.TXT";
        head = given + " is a folder: a new file in it (" + canonical + ", for one) ";
    }
    if (!status.settingsLoaded) {
        say(head + "is stored plain: no settings are loaded (klctl load FILE)");
        return ExitCode::StoredPlain;
    }
    // Read once, so that the sentence printed and the exit code agree even if the service is
    // switched meanwhile.
    const bool on = serviceOn();
    std::optional<std::size_t> best;
    unsigned bestLength = 0;
    for (std::size_t i = 0; i < status.rules.size(); ++i) {
        const driver::RuleEntry entry{status.rules[i].flags, status.rules[i].pattern};
        const std::optional<unsigned> length = driver::matchRuleEntry(canonical, entry);
        // The longest match wins, and with ">=" the later of two equal ones: lengths 8, 12 and 12
        // choose the third rule. Changing this to ">" would turn round every tie between an
        // encrypt and an exclude rule.
        if (length && (!best || *length >= bestLength)) {
            best = i;
            bestLength = *length;
        }
    }
    const bool encrypt = best && (status.rules[*best].flags & 0x01);
    const std::string who = status.appOptions != 0 ? " when " + status.appName + " makes it (only it is served)" : "";
    if (encrypt) {
        say(head + (on ? "is stored encrypted" : "would be stored encrypted once the service is on (klctl on)") + who +
            ", by the rule " + ruleText(status.rules[*best]));
        return on ? ExitCode::Ok : ExitCode::StoredPlain;
    }
    if (best) say(head + "is stored plain: the rule " + ruleText(status.rules[*best]) + " excludes it");
    else say(head + "is stored plain: no rule matches it");
    // Near misses are looked for also when an exclude rule decided the matter, since an encrypt
    // rule may have been meant to cover the path.
    for (const Rule& rule : status.rules)
        if (rule.flags & 0x01)
            if (const std::string why = nearMiss(rule, canonical); !why.empty()) say("  " + why);
    return ExitCode::StoredPlain;
}

}  // namespace

// Works in passes: --control is taken out wherever it stands, then help and version are looked
// for, and what is left is a verb with its operands. If --control is given twice, the last one
// counts. After a false result `command` may be partly filled, so only `message` is to be used.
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
                // The next argument is taken as the path whatever it looks like, so in "--control
                // --help" the second word is a path and asks for no help.
                path = allArguments[++i];
            } else {
                // 10 is the length of "--control=".
                path = a.substr(10);
            }
            // An empty path has to be refused here, because run() takes an empty controlPath to
            // mean that the option was not given.
            if (path.empty()) {
                message = "--control takes the path of a control channel";
                return false;
            }
            command.controlPath = path;
        } else {
            arguments.push_back(a);
        }
    }
    // These options win at any position, so "load --help" prints the help and loads nothing. The
    // first one found decides between help and version.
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
    if (verb == "check") {
        if (operands != 1) {
            message = "check takes one path";
            return false;
        }
        command.action = Action::Check;
        command.checkPath = arguments[1];
        return true;
    }
    // Help serves as the mark for an unknown verb. That is unambiguous because the verb "help" has
    // already returned above.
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
        showStatus();
        return ExitCode::Ok;
    }
    case Action::On:
    case Action::Off: {
        if (!serviceThere()) return ExitCode::NoService;
        const bool on = command.action == Action::On;
        SET_TSR_ONOFF(on ? 1 : 0);
        // SET_TSR_ONOFF() returns nothing, so the flag is read back to learn whether the switch
        // took effect.
        if (serviceOn() != on) {
            complain(std::string("the service did not switch ") + (on ? "on" : "off"));
            return ExitCode::ServiceStayedOff;
        }
        say(std::string("kl386: service ") + (on ? "on" : "off"));
        return ExitCode::Ok;
    }
    case Action::Load:
        return load(command.settingsPath);
    case Action::Check:
        return check(command.checkPath);
    }
    // Each action above returns; this is reached only by a value outside the enumeration.
    return ExitCode::Usage;
}

}  // namespace klctl
