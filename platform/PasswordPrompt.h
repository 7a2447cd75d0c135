#pragma once
// Secrets typed on a terminal. The prompt goes to the controlling terminal
// (/dev/tty), never to standard output, and echo is off while the user types;
// the terminal's settings are put back on every path, also when SIGINT,
// SIGTERM, SIGQUIT or SIGHUP arrive while the prompt waits (the signal is then
// delivered as it would have been).

#include <optional>
#include <string_view>

#include "platform/Secret.h"

namespace platform {

// True when the process has a controlling terminal it can prompt on.
bool haveTerminal();

// Writes `prompt` to the terminal, reads one line without echo and returns it
// without its line end. nullopt when there is no terminal, or the input ended
// (Ctrl-D) before a line was complete.
std::optional<Secret> promptPassword(std::string_view prompt);

// Reads one line from descriptor `fd` (standard input that is not a
// terminal), without its line end ("\n" or "\r\n"). nullopt when nothing at
// all could be read. At most `maxLength` bytes are kept; a longer line gives
// nullopt rather than a silently shortened secret.
std::optional<Secret> readSecretLine(int fd, std::size_t maxLength = 1024);

}  // namespace platform
