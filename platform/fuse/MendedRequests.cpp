#define FUSE_USE_VERSION 314

#include "platform/fuse/MendedRequests.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <cstdint>
#include <cstring>

namespace platform::fuse_backing {

void mendRequest(const fuse_buf& request) {
    if ((request.flags & FUSE_BUF_IS_FD) != 0 || request.size < sizeof(fuse_in_header) + sizeof(fuse_setattr_in))
        return;
    char* const bytes = static_cast<char*>(request.mem);
    fuse_in_header header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.opcode != FUSE_SETATTR) return;
    fuse_setattr_in change;
    std::memcpy(&change, bytes + sizeof header, sizeof change);
    // Which open it goes through, whose locks, and the change time itself
    // (sent only with a writeback cache) set nothing of the file's own.
    if ((change.valid & ~(FATTR_FH | FATTR_LOCKOWNER | FATTR_CTIME)) != 0) return;
    change.valid |= FATTR_UID | FATTR_GID;
    change.uid = UINT32_MAX;  // (uid_t) -1: the owner stays
    change.gid = UINT32_MAX;  // (gid_t) -1: the group stays
    std::memcpy(bytes + sizeof header, &change, sizeof change);
}

}  // namespace platform::fuse_backing
