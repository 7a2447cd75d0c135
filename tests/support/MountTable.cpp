#include "tests/support/MountTable.h"

#include <fstream>

namespace testsupport {

bool isMountedAt(const std::string& point, std::string_view type) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, where, kind, rest;
    while (mounts >> device >> where >> kind) {
        std::getline(mounts, rest);
        if (where == point && (type.empty() || kind == type)) return true;
    }
    return false;
}

}  // namespace testsupport
