#include "platform/fuse/SourceName.h"

#include <linux/openat2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::fuse_backing {

namespace {

// The most bytes of a path the kernel takes in one call, its terminator
// left out.
constexpr std::size_t kLongestPiece = PATH_MAX - 1;

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 has answered ENOSYS: this kernel (or a system-call
// filter) lacks it, and every later walk goes by components at once.
std::atomic<bool> g_withoutOpenat2{false};

// A step that ended the walk because openat2 is missing, not because of the
// path.
constexpr int kNoOpenat2 = -1;

int openPiece(int dirFd, const char* piece) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kStepFlags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirFd, piece, &how, sizeof how));
}

// Opens `directory` below `sourceFd` by steps into `held`: 0, an errno
// value, or kNoOpenat2.
int walk(int sourceFd, std::string_view directory, SourceName::Steps steps, linux_backing::UniqueFd& held) {
    std::string piece;
    std::size_t at = 0;
    while (at < directory.size()) {
        if (directory[at] == '/') {
            ++at;
            continue;
        }
        std::size_t end = 0;
        if (steps == SourceName::Steps::Components) {
            end = directory.find('/', at);
            if (end == std::string_view::npos) end = directory.size();
        } else if (directory.size() - at <= kLongestPiece) {
            end = directory.size();
        } else {
            // The longest run of whole components that fits.
            end = directory.rfind('/', at + kLongestPiece);
            if (end == std::string_view::npos || end <= at) return ENAMETOOLONG;
        }
        if (end - at > kLongestPiece) return ENAMETOOLONG;
        piece.assign(directory.substr(at, end - at));
        const int from = held ? held.get() : sourceFd;
        const int fd = steps == SourceName::Steps::Pieces ? openPiece(from, piece.c_str())
                                                          : ::openat(from, piece.c_str(), kStepFlags);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOSYS && steps == SourceName::Steps::Pieces) return kNoOpenat2;
            return error;
        }
        held.reset(fd);
        at = end;
    }
    return 0;
}

}  // namespace

SourceName::SourceName(int sourceFd, const char* path, Steps steps) noexcept : m_sourceFd(sourceFd), m_name(path) {
    if (::strnlen(path, PATH_MAX) < PATH_MAX) return;
    const char* last = std::strrchr(path, '/');
    // One name longer than any file system takes: the call says so.
    if (last == nullptr) return;
    m_name = last + 1;
    const std::string_view directory(path, static_cast<std::size_t>(last - path));
    try {
        if (steps == Steps::Pieces && g_withoutOpenat2.load(std::memory_order_relaxed)) steps = Steps::Components;
        int result = walk(sourceFd, directory, steps, m_parent);
        if (result == kNoOpenat2) {
            g_withoutOpenat2.store(true, std::memory_order_relaxed);
            m_parent.reset();
            result = walk(sourceFd, directory, Steps::Components, m_parent);
        }
        m_error = result;
    } catch (...) {
        // Only the piece's copy can fail.
        m_error = ENOMEM;
    }
    if (m_error != 0) {
        // Names nothing at all: a call that went ahead regardless fails
        // (EBADF) rather than reach a name of the same last component
        // elsewhere.
        m_parent.reset();
        m_sourceFd = -1;
        m_name = "";
    }
}

}  // namespace platform::fuse_backing
