#pragma once
// The calls a program makes on an open file by its descriptor alone, in the
// order a program might: what each of them answers on a file of one name
// removed while it is open, which on a local disk is what it answers on any
// other open file, but for the link count (0). A test
// runs them on an open of a local file and on one through a mount and
// compares. Only system calls: safe in a child forked from a process with
// threads.
//
//     EXPECT_EQ(describe(runOpenFileCalls(mountedFd)), describe(runOpenFileCalls(localFd)));

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace testsupport {

// The bytes pwrite writes, which pread must read back.
inline constexpr char kOpenFileText[] = "written through the open";

struct OpenFileCall {
    const char* name;
    // 0 when the call did what it should, else the errno value it failed
    // with (or EBADMSG when it answered without an error, but wrongly).
    int (*call)(int fd);
    // Whether it may fail by what other processes do to the file (an
    // attribute another has removed), beside answers that are theirs (a
    // size, a time, bytes they wrote): then only a process alone with the
    // file knows what to expect of it.
    bool othersMayFailIt = false;
};

namespace openfilecalls {

inline int failed(long result) { return result < 0 ? errno : 0; }

// A removed file of one name has no link left.
inline int stat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return S_ISREG(st.st_mode) && st.st_nlink == 0 ? 0 : EBADMSG;
}
inline int write(int fd) {
    const long n = ::pwrite(fd, kOpenFileText, sizeof kOpenFileText, 0);
    return n < 0 ? errno : n == static_cast<long>(sizeof kOpenFileText) ? 0 : EBADMSG;
}
inline int read(int fd) {
    char got[sizeof kOpenFileText] = {};
    const long n = ::pread(fd, got, sizeof got, 0);
    if (n < 0) return errno;
    return n == static_cast<long>(sizeof got) && std::memcmp(got, kOpenFileText, sizeof got) == 0 ? 0 : EBADMSG;
}
inline int sizeAfterWrite(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return st.st_size == static_cast<off_t>(sizeof kOpenFileText) ? 0 : EBADMSG;
}
inline int seekToEnd(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return errno;
    return end == static_cast<off_t>(sizeof kOpenFileText) ? 0 : EBADMSG;
}
inline int truncate(int fd) {
    if (::ftruncate(fd, 5) != 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return st.st_size == 5 ? 0 : EBADMSG;
}
inline int chmod(int fd) {
    if (::fchmod(fd, 0640) != 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return (st.st_mode & 07777) == 0640 ? 0 : EBADMSG;
}
inline int chown(int fd) { return failed(::fchown(fd, ::geteuid(), ::getegid())); }
inline int setTimes(int fd) {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (::futimens(fd, times) != 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return st.st_mtim.tv_sec == 1000000000 ? 0 : EBADMSG;
}
inline int sync(int fd) { return failed(::fsync(fd)); }
inline int dataSync(int fd) { return failed(::fdatasync(fd)); }
inline int setAttribute(int fd) { return failed(::fsetxattr(fd, "user.removed.open", "kept", 4, 0)); }
inline int getAttribute(int fd) {
    char value[8] = {};
    const long n = ::fgetxattr(fd, "user.removed.open", value, sizeof value);
    if (n < 0) return errno;
    return n == 4 && std::memcmp(value, "kept", 4) == 0 ? 0 : EBADMSG;
}
inline int listAttributes(int fd) {
    char names[256];
    return failed(::flistxattr(fd, names, sizeof names));
}
inline int removeAttribute(int fd) { return failed(::fremovexattr(fd, "user.removed.open")); }
inline int fileSystem(int fd) {
    struct statfs st {};
    return failed(::fstatfs(fd, &st));
}
inline int allocate(int fd) {
    // posix_fallocate answers its error itself; it writes where the file
    // system cannot allocate.
    if (const int error = ::posix_fallocate(fd, 0, 64)) return error;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return st.st_size == 64 ? 0 : EBADMSG;
}

}  // namespace openfilecalls

inline constexpr OpenFileCall kOpenFileCalls[] = {
    {"fstat", openfilecalls::stat},
    {"pwrite", openfilecalls::write},
    {"pread", openfilecalls::read},
    {"fstat size", openfilecalls::sizeAfterWrite},
    {"lseek SEEK_END", openfilecalls::seekToEnd},
    {"fchmod", openfilecalls::chmod},
    {"fchown", openfilecalls::chown},
    {"futimens", openfilecalls::setTimes},
    {"fsetxattr", openfilecalls::setAttribute},
    {"fgetxattr", openfilecalls::getAttribute, true},
    {"flistxattr", openfilecalls::listAttributes},
    {"fremovexattr", openfilecalls::removeAttribute, true},
    {"fstatfs", openfilecalls::fileSystem},
    {"posix_fallocate", openfilecalls::allocate},
    {"fsync", openfilecalls::sync},
    {"fdatasync", openfilecalls::dataSync},
    {"ftruncate", openfilecalls::truncate},
};

inline constexpr std::size_t kOpenFileCallCount = sizeof kOpenFileCalls / sizeof kOpenFileCalls[0];

// Whether `seen` from a call of `row` on a file that other processes use
// at once is the answer `alone` of the local disk, as far as a process can
// tell that is not alone with the file: every error but those others may
// cause, without the answers that are theirs.
inline bool sameAmongOthers(const OpenFileCall& row, int seen, int alone) {
    if (row.othersMayFailIt) return true;
    const auto error = [](int outcome) { return outcome == EBADMSG ? 0 : outcome; };
    return error(seen) == error(alone);
}

// What each call of kOpenFileCalls answered, in the table's order.
struct OpenFileOutcomes {
    int errors[kOpenFileCallCount] = {};
    bool operator==(const OpenFileOutcomes& other) const {
        return std::memcmp(errors, other.errors, sizeof errors) == 0;
    }
};

inline OpenFileOutcomes runOpenFileCalls(int fd) {
    OpenFileOutcomes outcomes;
    for (std::size_t i = 0; i < kOpenFileCallCount; ++i) outcomes.errors[i] = kOpenFileCalls[i].call(fd);
    return outcomes;
}

// One line per call: its name and "ok" or the error, for a comparison that
// shows which call differs.
inline std::string describe(const OpenFileOutcomes& outcomes) {
    std::string text;
    for (std::size_t i = 0; i < kOpenFileCallCount; ++i) {
        const int error = outcomes.errors[i];
        const std::string answer = error == 0 ? "ok" : error == EBADMSG ? "wrong answer" : std::strerror(error);
        text += std::string(kOpenFileCalls[i].name) + ": " + answer + "\n";
    }
    return text;
}

}  // namespace testsupport
