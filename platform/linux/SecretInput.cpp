#include "platform/linux/SecretInput.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/PasswordPrompt.h"

namespace platform::linux_backing {

std::optional<platform::Secret> takeSecretFromEnvironment(const char* variable) {
    char* set = std::getenv(variable);
    if (set == nullptr || *set == '\0') return std::nullopt;
    platform::Secret secret{std::string_view(set)};
    // unsetenv only drops the pointer: the bytes stay in the process's
    // initial environment block, readable in /proc/<pid>/environ, until they
    // are overwritten here.
    platform::wipeMemory(set, std::strlen(set));
    ::unsetenv(variable);
    return secret;
}

std::optional<platform::Secret> secretFromInput(std::string_view prompt, std::size_t maxLength) {
    if (::isatty(STDIN_FILENO)) return platform::promptPassword(prompt);
    return platform::readSecretLine(STDIN_FILENO, maxLength);
}

}  // namespace platform::linux_backing
