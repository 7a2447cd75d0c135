#pragma once
// The kl386 command line: `kl386 [options] SOURCE MOUNTPOINT`, parsed into a
// struct that main() carries out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kl386 {

struct MountCommand {
    std::string source;
    std::string mountPoint;
    std::uint8_t drive = 3;  // the canonical paths' drive letter: 1 = A, 3 = C
    bool foreground = false;
    bool debug = false;
    unsigned threads = 16;
    unsigned spinMicroseconds = 50;  // how long an idle thread looks for the next request
    // Programs whose refused opens show no message; nothing: the driver's
    // default (EXPLORER.EXE and the common file managers and thumbnailers).
    std::optional<std::vector<std::string>> quietPrograms;
    bool help = false;
};

// False with a message when the arguments make no mount.
bool parseMountCommand(const std::vector<std::string>& arguments, MountCommand& command, std::string& message);

inline constexpr const char* kUsage =
    "usage: kl386 [options] SOURCE MOUNTPOINT\n"
    "  -f, --foreground     stay in the foreground, messages on standard error\n"
    "  -d, --debug          trace every file-system request (implies -f)\n"
    "  --drive=LETTER       the drive letter of the canonical paths (default C)\n"
    "  --threads=N          most requests served at once (default 16)\n"
    "  --spin=MICROSECONDS  how long a thread that has just answered keeps looking\n"
    "                       for the next request before it sleeps (default 50, 0 never)\n"
    "  --quiet=NAME,...     programs whose refused opens show no message\n"
    "                       (default EXPLORER.EXE and the common file managers)\n"
    "Settings: KL386_CONTROL (control channel), TOLLGARD_AREA (monitor data area).\n";

}  // namespace kl386
