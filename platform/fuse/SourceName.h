#pragma once
// A name below SOURCE as the *at calls take it: a directory's descriptor
// and a name in that directory.
//
// libfuse hands every request the whole path from the mount's root, and the
// kernel refuses a path of PATH_MAX bytes or more in one call
// (ENAMETOOLONG), although a program reaches such a name by steps that are
// each legal (chdir, openat). A shorter path is taken whole, relative to
// SOURCE's descriptor: measuring it is all it costs. A longer one's
// directory is opened by steps, each a piece shorter than PATH_MAX, and the
// name is the path's last component.
//
// No step follows a symbolic link, in any component. The kernel resolved
// every link on the path before it asked, so each directory on it is a real
// one; a link found there now was put in its place since, and could lead
// out of SOURCE or to a directory the caller never looked up. Such a step
// fails (ELOOP; ENOTDIR where the kernel lacks openat2). Keeping the walk
// beneath SOURCE (RESOLVE_BENEATH) would not do: it still follows a link
// that stays inside.
//
// The steps are made with the calling thread's credentials: acting as the
// caller, they ask for the same search rights on each directory as the
// kernel's one walk of the whole path would.

#include "platform/linux/UniqueFd.h"

#include <cstdint>

namespace platform::fuse_backing {

class SourceName {
public:
    // How the directory of a long path is reached: in pieces of many
    // components (openat2, falling back to components where the kernel
    // lacks it), or one component at a time.
    enum class Steps : std::uint8_t { Pieces, Components };

    // `path` is SOURCE-relative ("." for SOURCE itself; "" names nothing,
    // and the *at calls fail on it with ENOENT). It must outlive this name,
    // which points into it.
    SourceName(int sourceFd, const char* path, Steps steps = Steps::Pieces) noexcept;

    // 0, or the errno value of the step that failed: then the name names
    // nothing (its directory is -1), and the request fails with that value,
    // as the one call on the whole path would have failed on that
    // directory.
    int error() const noexcept { return m_error; }
    // The directory (SOURCE itself for a short path) and the name in it.
    int dirFd() const noexcept { return m_parent ? m_parent.get() : m_sourceFd; }
    const char* name() const noexcept { return m_name; }
    // Whether the directory was reached by steps.
    bool stepped() const noexcept { return m_parent.valid(); }

private:
    int m_sourceFd;
    const char* m_name;
    linux_backing::UniqueFd m_parent;
    int m_error = 0;
};

}  // namespace platform::fuse_backing
