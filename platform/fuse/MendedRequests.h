#pragma once
// Requests of the kernel that libfuse's path-based layer (3.14) would
// perform wrongly, mended before it sees them.
//
// chown(f, -1, -1) (and fchown) changes nothing but the file's change time,
// which the kernel does not send without a writeback cache: the request
// arrives as a SETATTR that sets nothing, libfuse calls no callback, and the
// change time stands, where every local file system moves it. Such a request
// is made a chown to -1 and -1: the file system below then does the same
// change, as the caller, and moves its change time itself.

struct fuse_buf;

namespace platform::fuse_backing {

// Mends the request in `request` in place where it is one of those above
// (its memory is the receive buffer's own, which is writable); leaves any
// other request, and a buffer that holds no whole request, as it is.
void mendRequest(const fuse_buf& request);

}  // namespace platform::fuse_backing
