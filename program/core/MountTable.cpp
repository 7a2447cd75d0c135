/*
 * Turns the text of a mount table into the list of places a user can browse, and tells which of
 * them holds a given path. Each line becomes an entry, entries of pseudo file systems drop out,
 * and a map keyed by mount point leaves one entry per point in sorted order. Nothing is kept
 * between calls: the overload without arguments only supplies the text, and mountPointOf works on
 * the list it is handed.
 */
#include "program/core/MountTable.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace core {

namespace {

std::string unescape(std::string_view field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            isOctal(field[i + 1]) && isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            // The three digits are one byte in octal: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            // A backslash without three octal digits after it is copied as it stands.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Types of the kernel's own file systems and of mounts that serve the system
// rather than files.
constexpr std::array<std::string_view, 24> kPseudoTypes = {
    "proc",      "sysfs",     "devtmpfs",   "devpts",   "cgroup",   "cgroup2",
    "securityfs", "pstore",   "debugfs",    "tracefs",  "mqueue",   "hugetlbfs",
    "configfs",  "fusectl",   "binfmt_misc", "autofs",  "bpf",      "efivarfs",
    "rpc_pipefs", "nsfs",     "selinuxfs",  "ramfs",    "nfsd",     "fuse.gvfsd-fuse"};

// Trees that only the system uses, whatever is mounted there.
constexpr std::array<std::string_view, 3> kSystemTrees = {"/proc", "/sys", "/dev"};

bool isUnder(std::string_view path, std::string_view tree) {
    // The slash test keeps "/devices" from counting as part of "/dev". A tree of "/" matches only
    // itself here, which is why mountPointOf starts from "/" instead of searching for it.
    return path == tree || (path.size() > tree.size() && path.substr(0, tree.size()) == tree && path[tree.size()] == '/');
}

}  // namespace

std::vector<MountedFileSystem> parseMountTable(std::string_view table) {
    std::vector<MountedFileSystem> mounts;
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source, mountPoint, type;
        if (!(fields >> source >> mountPoint >> type)) continue;
        if (mountPoint.empty() || mountPoint[0] != '/') continue;
        // Decoding comes after the split at blanks; done earlier, a blank inside a mount point
        // would break it into two fields.
        mounts.push_back({unescape(mountPoint), type, unescape(source)});
    }
    return mounts;
}

bool isPseudoFileSystem(const MountedFileSystem& fs) {
    if (std::find(kPseudoTypes.begin(), kPseudoTypes.end(), fs.type) != kPseudoTypes.end()) return true;
    return std::any_of(kSystemTrees.begin(), kSystemTrees.end(),
                       [&](std::string_view tree) { return isUnder(fs.mountPoint, tree); });
}

std::vector<MountedFileSystem> browsableFileSystems(std::string_view table) {
    std::map<std::string, MountedFileSystem> byPoint;
    for (MountedFileSystem& fs : parseMountTable(table)) {
        if (isPseudoFileSystem(fs)) {
            byPoint.erase(fs.mountPoint);  // a later pseudo mount hides the earlier one
            continue;
        }
        // The key is copied into the map before the assignment moves fs, so the mount point is
        // still intact for the lookup.
        byPoint[fs.mountPoint] = std::move(fs);
    }
    // Covers an empty table and also a root whose last mount was a pseudo file system and was
    // erased above.
    if (byPoint.find("/") == byPoint.end()) byPoint["/"] = MountedFileSystem{"/", "", ""};
    std::vector<MountedFileSystem> result;
    result.reserve(byPoint.size());
    for (auto& entry : byPoint) result.push_back(std::move(entry.second));
    return result;
}

std::vector<MountedFileSystem> browsableFileSystems() {
    std::ifstream file("/proc/self/mounts");
    // A file that could not be opened yields an empty string, and so the root alone.
    const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return browsableFileSystems(table);
}

std::string mountPointOf(const std::vector<MountedFileSystem>& mounts, std::string_view path) {
    // With "/", "/home" and "/home/a" mounted, "/home/a/x" gives "/home/a" but "/home/ab" gives
    // "/home". A path under none of the mounts, a relative one included, gives "/".
    std::string best = "/";
    for (const MountedFileSystem& fs : mounts)
        if (fs.mountPoint.size() > best.size() && isUnder(path, fs.mountPoint)) best = fs.mountPoint;
    return best;
}

}  // namespace core
