#pragma once
// The one loop that reads or writes all of a buffer at a 64-bit offset:
// retried on EINTR and on short transfers, errno reported as a value.
//
// Header-only on purpose. The cipher core (library/src) is linked into
// libkorveld.so and into the driver's logic; linking it against the
// platform_linux archive would hand a Linux backing to every logic target
// that links the core. Including this header costs no link dependency, so
// the library stays a shared library of its own with nothing of ours behind
// it, and every other backing includes the same loop through UniqueFd.h.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace platform::linux_backing {

// The outcome of a transfer: the bytes moved, and errno when it stopped early
// for a reason other than the end of the file.
struct IoResult {
    std::size_t bytes = 0;
    int error = 0;
    bool ok() const noexcept { return error == 0; }
};

// The loop over any call shaped like pread (or pwrite, with a const buffer):
// `call(fd, buffer, count, offset)` returns the bytes moved, 0, or -1 with
// errno set. Reading, 0 is the end of the file; writing, 0 is no progress,
// reported as a full device (ENOSPC) rather than spun on. errno is read on
// the line after the call and left as the call set it.
template <bool kWriting, typename Byte, typename Call>
IoResult transferFullAt(Call&& call, int fd, Byte* buffer, std::size_t size, std::uint64_t offset) noexcept {
    IoResult result;
    while (result.bytes < size) {
        const ssize_t n = call(fd, buffer + result.bytes, size - result.bytes, static_cast<off_t>(offset + result.bytes));
        if (n < 0) {
            const int saved = errno;
            if (saved == EINTR) continue;
            result.error = saved;
            break;
        }
        if (n == 0) {
            if constexpr (kWriting) result.error = ENOSPC;
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

// Reads up to `size` bytes at `offset`, looping until that many arrived, the
// file ended (bytes < size, error 0) or an error occurred.
inline IoResult readFullAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    return transferFullAt<false>([](int f, void* b, std::size_t c, off_t o) noexcept { return ::pread(f, b, c, o); },
                                 fd, static_cast<unsigned char*>(buffer), size, offset);
}

// Writes all `size` bytes at `offset`; a short count comes with its errno
// (ENOSPC for a full disk).
inline IoResult writeFullAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    return transferFullAt<true>(
        [](int f, const void* b, std::size_t c, off_t o) noexcept { return ::pwrite(f, b, c, o); }, fd,
        static_cast<const unsigned char*>(buffer), size, offset);
}

}  // namespace platform::linux_backing
