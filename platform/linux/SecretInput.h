#pragma once
// How a secret reaches the command-line tools (tessaro-keys, tollgard) without standing on their command line,
// where every user could read it with ps: from the environment or from
// standard input.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/Secret.h"

namespace platform::linux_backing {

// The value of `variable` when it is set and not empty. The variable is then
// removed from the environment, so that nothing this process starts inherits
// it. nullopt when it is unset or empty.
std::optional<platform::Secret> takeSecretFromEnvironment(const char* variable);

// A secret from standard input: typed without echo after `prompt` when that is
// a terminal, otherwise one line of at most `maxLength` bytes. nullopt when
// nothing usable came.
std::optional<platform::Secret> secretFromInput(std::string_view prompt, std::size_t maxLength);

}  // namespace platform::linux_backing
