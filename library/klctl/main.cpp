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
        // Without arguments the usage is the answer; a slip in a command line
        // gets one line that says what is wrong.
        if (arguments.empty())
            std::fprintf(stderr, "klctl: %s\n%s", message.c_str(), klctl::kUsage);
        else
            std::fprintf(stderr, "klctl: %s (klctl --help shows the usage)\n", message.c_str());
        return static_cast<int>(klctl::ExitCode::Usage);
    }
    return static_cast<int>(klctl::run(command));
}
