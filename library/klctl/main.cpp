#include "library/klctl/Command.h"
#include "platform/linux/ProcessSecrets.h"

#include <cstdio>

int main(int argc, char** argv) {
    // The settings file of `load` holds a key text.
    platform::linux_backing::keepSecretsOutOfDumps();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    klctl::Command command;
    std::string message;
    if (!klctl::parseCommand(arguments, command, message)) {
        std::fprintf(stderr, "klctl: %s\nusage: klctl status | on | off | load FILE\n", message.c_str());
        return static_cast<int>(klctl::ExitCode::Usage);
    }
    return static_cast<int>(klctl::run(command));
}
