#pragma once
// The klctl command line, parsed into a struct that run() then carries out.

#include <string>
#include <vector>

namespace klctl {

// Exit codes of klctl.
enum class ExitCode : int {
    Ok = 0,
    NoService = 1,       // no kl386 answers on the control channel
    Usage = 2,           // the command line is wrong
    BadSettings = 3,     // the settings file cannot be used
    ServiceStayedOff = 4, // the settings were handed over, the service is off
    StoredPlain = 5       // check: a new file at the path would be stored plain
};

enum class Action { Status, On, Off, Load, Check, Help, Version };

struct Command {
    Action action = Action::Help;
    std::string settingsPath;  // Load only
    std::string checkPath;     // Check only
    // --control PATH: the control channel of the mount to talk to, in place
    // of KL386_CONTROL and its default.
    std::string controlPath;
};

inline constexpr const char* kUsage =
    "usage: klctl [--control PATH] status | on | off | load FILE | check PATH\n"
    "  status          tells whether kl386 answers, whether its service is on, where its\n"
    "                  mount is, the key name and rules of its settings (never the key)\n"
    "                  and the last opens it refused for their key\n"
    "  on, off         switches the service\n"
    "  load FILE       hands the settings in FILE (key, key name, application, rules) to kl386\n"
    "  check PATH      tells whether a new file at PATH in the mount would be stored\n"
    "                  encrypted, and by which rule\n"
    "  --control PATH  the control channel of the mount (default KL386_CONTROL, else\n"
    "                  kl386.control in $XDG_RUNTIME_DIR)\n"
    "  -h, --help      this text;  --version  the version\n";

// False with a message when the arguments make no command.
bool parseCommand(const std::vector<std::string>& arguments, Command& command, std::string& message);

ExitCode run(const Command& command);

}  // namespace klctl
