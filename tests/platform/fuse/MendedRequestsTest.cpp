// Which requests of the kernel are mended before libfuse performs them, and
// that every other byte of a request stays as it came.

#define FUSE_USE_VERSION 314

#include "platform/fuse/MendedRequests.h"

#include <gtest/gtest.h>

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using platform::fuse_backing::mendRequest;

// A request as the kernel sends it: the header, then a SETATTR's fields.
std::vector<char> setattrRequest(std::uint32_t opcode, std::uint32_t valid) {
    fuse_in_header header{};
    header.opcode = opcode;
    header.unique = 42;
    header.nodeid = 7;
    fuse_setattr_in change{};
    change.valid = valid;
    change.fh = 99;
    change.mode = 0640;
    change.uid = 1000;
    change.gid = 1001;
    header.len = sizeof header + sizeof change;
    std::vector<char> bytes(header.len);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &change, sizeof change);
    return bytes;
}

fuse_setattr_in changeIn(const std::vector<char>& bytes) {
    fuse_setattr_in change{};
    std::memcpy(&change, bytes.data() + sizeof(fuse_in_header), sizeof change);
    return change;
}

fuse_buf bufferOf(std::vector<char>& bytes, std::size_t size) {
    fuse_buf buffer{};
    buffer.size = size;
    buffer.mem = bytes.data();
    return buffer;
}

TEST(MendedRequests, ASetattrThatSetsNothingBecomesAChownToTheSameOwner) {
    struct Case {
        std::uint32_t valid;
        bool mended;
    };
    const Case cases[] = {
        {0, true},                                         // chown(path, -1, -1)
        {FATTR_FH, true},                                  // fchown(fd, -1, -1)
        {FATTR_FH | FATTR_LOCKOWNER, true},                // the same, with the caller's locks named
        {FATTR_CTIME, true},                               // what a writeback cache would send
        {FATTR_MODE, false},                               // chmod
        {FATTR_UID | FATTR_GID, false},                    // a real chown
        {FATTR_GID, false},                                // chgrp
        {FATTR_SIZE | FATTR_FH, false},                    // ftruncate
        {FATTR_ATIME | FATTR_MTIME | FATTR_CTIME, false},  // utimes
        {FATTR_ATIME_NOW | FATTR_MTIME_NOW, false},        // touch
        {FATTR_KILL_SUIDGID | FATTR_FH, false},            // a write's dropped privileges
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valid);
        std::vector<char> bytes = setattrRequest(FUSE_SETATTR, c.valid);
        const std::vector<char> original = bytes;
        mendRequest(bufferOf(bytes, bytes.size()));
        if (!c.mended) {
            EXPECT_EQ(bytes, original);
            continue;
        }
        const fuse_setattr_in change = changeIn(bytes);
        EXPECT_EQ(change.valid, c.valid | FATTR_UID | FATTR_GID);
        EXPECT_EQ(change.uid, UINT32_MAX);
        EXPECT_EQ(change.gid, UINT32_MAX);
        // Nothing else moved: the header, the open, the mode.
        EXPECT_EQ(std::memcmp(bytes.data(), original.data(), sizeof(fuse_in_header)), 0);
        EXPECT_EQ(change.fh, 99u);
        EXPECT_EQ(change.mode, 0640u);
    }
}

TEST(MendedRequests, OtherRequestsAndPartsOfRequestsStayAsTheyCame) {
    // Another request whose fields would read as an empty change.
    std::vector<char> getattr = setattrRequest(FUSE_GETATTR, 0);
    const std::vector<char> getattrBefore = getattr;
    mendRequest(bufferOf(getattr, getattr.size()));
    EXPECT_EQ(getattr, getattrBefore);
    // A buffer shorter than a whole SETATTR.
    std::vector<char> cut = setattrRequest(FUSE_SETATTR, 0);
    const std::vector<char> cutBefore = cut;
    mendRequest(bufferOf(cut, sizeof(fuse_in_header) + sizeof(fuse_setattr_in) - 1));
    EXPECT_EQ(cut, cutBefore);
    // A request still in the pipe it was spliced into.
    std::vector<char> piped = setattrRequest(FUSE_SETATTR, 0);
    const std::vector<char> pipedBefore = piped;
    fuse_buf buffer = bufferOf(piped, piped.size());
    buffer.flags = FUSE_BUF_IS_FD;
    mendRequest(buffer);
    EXPECT_EQ(piped, pipedBefore);
}

}  // namespace
