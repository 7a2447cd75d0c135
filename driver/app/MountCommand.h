#pragma once
// The kl386 command line: `kl386 [options] SOURCE MOUNTPOINT`, parsed into a
// struct that main() carries out. Options come anywhere before `--`, and
// `-o OPTION[,OPTION...]` takes mount options as every FUSE file system does,
// so that mount(8) can start kl386 through mount.fuse3 from an /etc/fstab
// line (`SOURCE MOUNTPOINT fuse.kl386 OPTIONS` or `kl386#SOURCE MOUNTPOINT
// fuse OPTIONS`), which calls `kl386 SOURCE MOUNTPOINT -o OPTIONS`.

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
    // Settings loaded before the mount is offered; empty: none.
    std::string settingsPath;
    // The control channel; empty: KL386_CONTROL or its default.
    std::string controlPath;
    // Other users reach the mount (allow_other); default_permissions then
    // comes with it, so the kernel checks every request against the modes
    // and owners the mount shows.
    bool allowOther = false;
    // Mount over a directory that holds files (they are hidden meanwhile).
    bool nonEmpty = false;
    // Mount options handed to libfuse and the kernel as they stand, in the
    // order given (allow_other and default_permissions among them).
    std::vector<std::string> fuseOptions;
    bool help = false;
    bool version = false;
};

// False with a message when the arguments make no mount.
bool parseMountCommand(const std::vector<std::string>& arguments, MountCommand& command, std::string& message);

// The -o options as one comma-separated list for libfuse.
std::string joinedFuseOptions(const MountCommand& command);

inline constexpr const char* kUsage =
    "usage: kl386 [options] SOURCE MOUNTPOINT\n"
    "  -f, --foreground     stay in the foreground, messages on standard error\n"
    "  -d, --debug          trace every file-system request (implies -f)\n"
    "  --settings=FILE      load the settings in FILE (as klctl load does) before the\n"
    "                       mount is offered, so that files are encrypted from the start\n"
    "  --control=PATH       the control channel of this mount (default KL386_CONTROL,\n"
    "                       else kl386.control in $XDG_RUNTIME_DIR)\n"
    "  --drive=LETTER       the drive letter of the canonical paths (default C)\n"
    "  --threads=N          most requests served at once (default 16; -s: 1)\n"
    "  --spin=MICROSECONDS  how long a thread that has just answered keeps looking\n"
    "                       for the next request before it sleeps (default 50, 0 never)\n"
    "  --quiet=NAME,...     programs whose refused opens show no message\n"
    "                       (default EXPLORER.EXE and the common file managers)\n"
    "  -o OPTION[,OPTION]   mount options, as FUSE file systems take them:\n"
    "                       allow_other (other users, with default_permissions),\n"
    "                       default_permissions, ro, rw, nonempty, auto_unmount,\n"
    "                       nosuid, nodev, noexec, noatime, sync, dirsync, max_read=N,\n"
    "                       and settings=FILE, control=PATH, drive=LETTER, threads=N, spin=N\n"
    "  -h, --help           this text;  --version  the version\n"
    "Settings: KL386_CONTROL (control channel), TOLLGARD_AREA (monitor data area).\n";

}  // namespace kl386
