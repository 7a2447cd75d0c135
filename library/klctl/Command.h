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
    ServiceStayedOff = 4 // the settings were handed over, the service is off
};

enum class Action { Status, On, Off, Load, Help };

struct Command {
    Action action = Action::Help;
    std::string settingsPath;  // Load only
};

// False with a message when the arguments make no command.
bool parseCommand(const std::vector<std::string>& arguments, Command& command, std::string& message);

ExitCode run(const Command& command);

}  // namespace klctl
