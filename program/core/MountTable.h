#pragma once
// The drive list of the main window: the file systems mounted on this
// machine, read from the mount table, without the kernel's pseudo file
// systems (proc, sysfs, cgroups, ...) that hold no user files.

#include <string>
#include <string_view>
#include <vector>

namespace core {

struct MountedFileSystem {
    std::string mountPoint;
    std::string type;
    std::string source;
};

// The entries of a mount table in the format of /proc/self/mounts, with the
// octal escapes (\040 for a blank) decoded. Malformed lines are skipped.
std::vector<MountedFileSystem> parseMountTable(std::string_view table);

bool isPseudoFileSystem(const MountedFileSystem& fs);

// The file systems a user can browse, sorted by mount point, each mount
// point once (the last mount on a point is the one that is seen). The root
// is always there, also when the table cannot be read.
std::vector<MountedFileSystem> browsableFileSystems(std::string_view table);
std::vector<MountedFileSystem> browsableFileSystems();  // from /proc/self/mounts

// The mount point that holds `path`: the longest mount point that is `path`
// itself or one of its parent directories.
std::string mountPointOf(const std::vector<MountedFileSystem>& mounts, std::string_view path);

}  // namespace core
