/*
 * Reads the kernel's mount tables under /proc/self afresh on each call, so a caller can poll until
 * a mount appears or goes.
 */
#include "tests/support/MountTable.h"

#include <fstream>
#include <sstream>

namespace testsupport {

bool isMountedAt(const std::string& point, std::string_view type) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, where, kind, rest;
    while (mounts >> device >> where >> kind) {
        // Swallows the options and the two numbers after them, so that the next read starts on a
        // new line.
        std::getline(mounts, rest);
        if (where == point && (type.empty() || kind == type)) return true;
    }
    return false;
}

int fuseConnectionAt(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    int connection = -1;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, where, field;
        if (!(fields >> id >> parent >> device >> root >> where) || where != point) continue;
        // The fields after the optional ones: " - type source options".
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        const std::size_t colon = device.find(':');
        // The device reads major:minor, and a FUSE mount of these types has major 0 and its
        // connection number as minor: "0:52" gives 52. A "fuseblk" mount matches neither test.
        if ((type == "fuse" || type.starts_with("fuse.")) && colon != std::string::npos &&
            device.substr(0, colon) == "0")
            connection = std::stoi(device.substr(colon + 1));  // the last mount there is the one on top
    }
    return connection;
}

}  // namespace testsupport
