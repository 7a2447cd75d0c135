#pragma once
// What the mount table says, for the suites that mount file systems of their
// own and must wait for them to appear and go.

#include <string>
#include <string_view>

namespace testsupport {

// Whether /proc/self/mounts lists a mount at `point` (an absolute path
// without escapes), of `type` when one is given ("fuse.kl386", "fuse").
bool isMountedAt(const std::string& point, std::string_view type = {});

// The number of the FUSE connection mounted at `point` (its entry in
// /sys/fs/fuse/connections), or -1 when no FUSE file system is mounted
// there. Found in the mount table, so a mount whose daemon died has one too.
int fuseConnectionAt(const std::string& point);

}  // namespace testsupport
