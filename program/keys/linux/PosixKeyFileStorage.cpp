#include "program/keys/linux/PosixKeyFileStorage.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <vector>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/UniqueFd.h"

namespace keys {

using platform::linux_backing::IoResult;
using platform::linux_backing::UniqueFd;
using platform::linux_backing::readFullAt;
using platform::linux_backing::writeFullAt;

namespace {

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool syncDirectory(const std::string& path) {
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

// A temporary file beside `path`, removed again unless committed.
class TempFile {
public:
    explicit TempFile(const std::string& path) : m_name(path + ".new.XXXXXX") {
        m_fd.reset(::mkstemp(m_name.data()));  // mode 0600, O_EXCL
        if (!m_fd) m_error = errno;
    }
    ~TempFile() {
        if (!m_committed && m_fd.valid()) ::unlink(m_name.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return m_fd.get(); }
    bool valid() const { return m_fd.valid(); }
    int error() const { return m_error; }

    // fsync, close and rename over `path`; false (and errno in error()) on failure.
    bool commit(const std::string& path) {
        if (::fsync(m_fd.get()) != 0) return fail();
        int fd = m_fd.release();
        if (::close(fd) != 0) {
            m_error = errno;
            ::unlink(m_name.c_str());
            m_committed = true;  // already removed
            return false;
        }
        if (::rename(m_name.c_str(), path.c_str()) != 0) {
            m_error = errno;
            ::unlink(m_name.c_str());
            m_committed = true;
            return false;
        }
        m_committed = true;
        return true;
    }
    bool fail() {
        m_error = errno;
        return false;
    }

private:
    std::string m_name;
    UniqueFd m_fd;
    int m_error = 0;
    bool m_committed = false;
};

// Removes what rewrites of `path` that were killed before their rename left
// behind: "<name>.new.XXXXXX" beside it, regular files of this user or of
// the key file's owner. The caller holds the key file's lock, which every
// writer takes before it makes its temporary file, so none of them is in
// use.
void removeStaleTemporaries(const std::string& path, uid_t keyFileOwner) {
    const std::string directory = directoryOf(path);
    const auto slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".new.";
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // mkstemp's six characters after the prefix.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        const std::string full = directory + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_uid != ::geteuid() && st.st_uid != keyFileOwner) continue;
        ::unlink(full.c_str());
    }
}

std::string realPathOf(const std::string& linkPath) {
    std::string path = linkPath;
    if (char* real = ::realpath(linkPath.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

}  // namespace

class PosixChangeLock final : public ChangeLock {
public:
    PosixChangeLock(PosixKeyFileStorage& storage, UniqueFd fd, const struct stat& st) : m_storage(storage), m_fd(std::move(fd)) {
        m_storage.m_lockHeld = true;
        m_storage.m_lockedDevice = st.st_dev;
        m_storage.m_lockedInode = st.st_ino;
    }
    ~PosixChangeLock() override { m_storage.m_lockHeld = false; }  // the close releases the flock

private:
    PosixKeyFileStorage& m_storage;
    UniqueFd m_fd;
};

std::unique_ptr<ChangeLock> PosixKeyFileStorage::lockForChange(const std::string& linkPath) {
    m_lastError = 0;
    const std::string path = realPathOf(linkPath);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_lockWaitMilliseconds);
    for (;;) {
        // Read-only is enough for flock, and a key file without write
        // permission is then refused by rewrite with its own reason.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            m_lastError = errno;
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            m_lastError = EINVAL;
            return nullptr;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat now {};
            if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                return std::make_unique<PosixChangeLock>(*this, std::move(fd), st);
            // Replaced while we waited: lock the new file.
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = errno;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            m_lastError = EBUSY;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string PosixKeyFileStorage::openToOthersWarning(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "warning: the key file " + path + " is open to other users (mode " + mode +
           "); make it private with: chmod 600 " + path;
}

PosixKeyFileStorage& PosixKeyFileStorage::instance() {
    static PosixKeyFileStorage storage;
    return storage;
}

std::optional<std::size_t> PosixKeyFileStorage::readHead(const std::string& path, std::span<std::uint8_t> buffer) {
    m_lastError = 0;
    // O_NONBLOCK: a FIFO or device put where the key file should be must not
    // hang the program; only a regular file is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        m_lastError = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        m_lastError = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        m_lastError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    IoResult got = readFullAt(fd.get(), buffer.data(), buffer.size(), 0);
    if (!got.ok()) {
        m_lastError = got.error;
        return std::nullopt;
    }
    return got.bytes;
}

bool PosixKeyFileStorage::rewrite(const std::string& linkPath, std::span<const std::uint8_t> head, RewriteMode mode) {
    m_lastError = 0;
    auto failWith = [this](int error) {
        m_lastError = error;
        return false;
    };
    // The rename replaces a directory entry: through a symbolic link it would
    // replace the link and leave the real key file behind, stale.
    const std::string path = realPathOf(linkPath);
    UniqueFd old(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!old) return failWith(errno);
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return failWith(errno);
    if (!S_ISREG(st.st_mode)) return failWith(EINVAL);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return failWith(EACCES);
    // Under this storage's change lock on this very file the flock is held
    // already (by another descriptor, so taking it again here would fail).
    const bool locked = m_lockHeld && m_lockedDevice == st.st_dev && m_lockedInode == st.st_ino;
    if (!locked && ::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return failWith(errno == EWOULDBLOCK ? EBUSY : errno);
    // Another writer may have replaced the file between our open and our
    // lock; writing now would throw its change away.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return failWith(errno);
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) return failWith(EBUSY);
    removeStaleTemporaries(path, st.st_uid);

    TempFile temp(path);
    if (!temp.valid()) return failWith(temp.error());
    // A root process keeps the key file its owner's.
    if (::geteuid() == 0 && ::fchown(temp.fd(), st.st_uid, st.st_gid) != 0) return failWith(errno);

    IoResult put = writeFullAt(temp.fd(), head.data(), head.size(), 0);
    if (!put.ok()) return failWith(put.error);
    if (mode == RewriteMode::KeepTail) {
        std::uint8_t block[4096];
        std::uint64_t offset = head.size();
        for (;;) {
            IoResult got = readFullAt(old.get(), block, sizeof block, offset);
            if (!got.ok()) return failWith(got.error);
            if (got.bytes == 0) break;
            put = writeFullAt(temp.fd(), block, got.bytes, offset);
            if (!put.ok()) return failWith(put.error);
            offset += got.bytes;
            if (got.bytes < sizeof block) break;
        }
    }
    if (!temp.commit(path)) return failWith(temp.error());
    // The rename is done; a failing directory sync cannot undo it, and the
    // new key book is what the file now holds.
    syncDirectory(path);
    return true;
}

bool PosixKeyFileStorage::create(const std::string& path, std::span<const std::uint8_t> contents) {
    m_lastError = 0;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        m_lastError = errno;
        return false;
    }
    auto undo = [&](int error) {
        m_lastError = error;
        fd.reset();
        ::unlink(path.c_str());
        return false;
    };
    // The umask may have taken bits away, never added them; be explicit.
    if (::fchmod(fd.get(), 0600) != 0) return undo(errno);
    IoResult put = writeFullAt(fd.get(), contents.data(), contents.size(), 0);
    if (!put.ok()) return undo(put.error);
    if (::fsync(fd.get()) != 0) return undo(errno);
    if (!fd.close()) return undo(errno);
    syncDirectory(path);
    return true;
}

}  // namespace keys
