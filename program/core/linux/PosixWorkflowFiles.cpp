/*
 * Looks files up relative to an open directory descriptor, so renaming or replacing a parent
 * directory after pin() cannot redirect later steps. pin() opens the directory once; lookAt(),
 * open() and remove() then resolve names against that descriptor. The facts a caller gets from
 * lookAt() come back as `expected`, and open() and remove() compare device and inode before they
 * go on. Work on contents then runs through the opened descriptor and no longer depends on the
 * name.
 */
#include "program/core/linux/PosixWorkflowFiles.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

using platform::linux_backing::UniqueFd;

FileFacts factsOf(const struct stat& st) {
    FileFacts facts;
    facts.regular = S_ISREG(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    facts.symlink = S_ISLNK(st.st_mode);
    // Drops the file type bits but keeps set-id and sticky: a mode of 0104755 gives 04755.
    facts.permissions = st.st_mode & 07777;
    facts.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    facts.device = st.st_dev;
    facts.inode = st.st_ino;
    facts.owner = st.st_uid;
    facts.group = st.st_gid;
    return facts;
}

class PosixOpenFile final : public OpenFile {
public:
    explicit PosixOpenFile(UniqueFd fd) : m_fd(std::move(fd)) {}

    std::optional<FileFacts> facts() override {
        struct stat st {};
        if (::fstat(m_fd.get(), &st) != 0) return std::nullopt;
        return factsOf(st);
    }
    std::optional<std::size_t> readAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
        const auto got = platform::linux_backing::readFullAt(m_fd.get(), buffer.data(), buffer.size(), offset);
        if (!got.ok()) return std::nullopt;
        return got.bytes;
    }
    bool writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
        return platform::linux_backing::writeFullAt(m_fd.get(), data.data(), data.size(), offset).ok();
    }
    bool truncate(std::uint64_t length) override {
        // A signal can interrupt the call before it has done its work, so EINTR means another try;
        // any other error ends the loop.
        int rc = 0;
        do {
            rc = ::ftruncate(m_fd.get(), static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    bool takeOwnerAndPermissions(const FileFacts& like) override {
        // The owner first: chown clears set-id bits.
        if (::geteuid() == 0) (void)::fchown(m_fd.get(), like.owner, like.group);
        // The umask does not apply to fchmod. The result tells of the mode alone; without root the
        // owner is left as it is.
        return ::fchmod(m_fd.get(), like.permissions) == 0;
    }
    // Offset 0 with length 0 covers the file to its end. Neither metadata nor the disk's own cache
    // is flushed, so durability still needs sync().
    void startWriteBack() override { (void)::sync_file_range(m_fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }
    bool sync() override { return ::fsync(m_fd.get()) == 0; }
    bool close() override { return m_fd.close(); }
    int descriptor() const override { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

// Lookups go through m_fd; m_path is only handed back to callers and may no longer lead here.
class PosixPinnedDirectory final : public PinnedDirectory {
public:
    PosixPinnedDirectory(std::string path, UniqueFd fd, std::uint64_t device)
        : m_path(std::move(path)), m_fd(std::move(fd)), m_device(device) {}

    const std::string& path() const override { return m_path; }

    NameLookup lookAt(const std::string& name) override {
        NameLookup lookup;
        struct stat st {};
        // A missing name leaves both fields unset, as does any error other than ENAMETOOLONG.
        if (::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            lookup.facts = factsOf(st);
        else
            lookup.nameTooLong = errno == ENAMETOOLONG;
        return lookup;
    }

    bool mayWrite(const std::string& name) override {
        return ::faccessat(m_fd.get(), name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }

    std::unique_ptr<OpenFile> open(const std::string& name, OpenFor how, const FileFacts* expected) override {
        // O_NONBLOCK: a FIFO put in the file's place does not hold the run;
        // it is no regular file and is refused below.
        int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
        switch (how) {
        case OpenFor::kReading: flags |= O_RDONLY; break;
        case OpenFor::kUpdate: flags |= O_RDWR; break;
        // O_EXCL: an existing file under the name is never overwritten.
        case OpenFor::kNewFile: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        // No O_TRUNC: the file is cut only once it is known to be the one.
        case OpenFor::kOverwrite: flags |= O_WRONLY; break;
        }
        int fd = -1;
        do {
            // The mode counts only with O_CREAT, and the umask can only narrow it.
            fd = ::openat(m_fd.get(), name.c_str(), flags, 0600);
        } while (fd < 0 && errno == EINTR);
        // Wrapped at once, so each refusal below also closes the descriptor.
        auto file = std::make_unique<PosixOpenFile>(UniqueFd(fd));
        if (fd < 0) return nullptr;
        const std::optional<FileFacts> facts = file->facts();
        if (!facts || !facts->regular) return nullptr;
        // Checked on the open descriptor, so a later swap of the name changes nothing. Expecting
        // inode 41 and finding 42 on the same device gives null; a null `expected` accepts any
        // regular file.
        if (expected != nullptr && !facts->sameFileAs(*expected)) return nullptr;
        // Cutting comes last: a file refused above keeps its contents.
        if (how == OpenFor::kOverwrite && !file->truncate(0)) return nullptr;
        return file;
    }

    bool remove(const std::string& name, const FileFacts& expected) override {
        // Between the look and the removal the name could change hands; in
        // a directory where another user can do that, that user may remove
        // the name anyway, and the file it led to keeps its other names.
        const NameLookup now = lookAt(name);
        // Size and mode are not compared, so a file written to since the first look still counts
        // as the same.
        if (!now.facts || !now.facts->sameFileAs(expected)) return false;
        return ::unlinkat(m_fd.get(), name.c_str(), 0) == 0;
    }

    bool sync() override { return ::fsync(m_fd.get()) == 0 || errno == EINVAL; }
    bool syncFileSystem() override { return ::syncfs(m_fd.get()) == 0; }
    std::uint64_t device() const override { return m_device; }

private:
    std::string m_path;
    UniqueFd m_fd;
    std::uint64_t m_device;
};

}  // namespace

std::shared_ptr<PinnedDirectory> PosixWorkflowFiles::pin(const std::string& directory, bool& nameTooLong) {
    nameTooLong = false;
    // No O_NOFOLLOW here: links in the directory's path are followed this once.
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        nameTooLong = errno == ENAMETOOLONG;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    return std::make_shared<PosixPinnedDirectory>(directory, std::move(fd), st.st_dev);
}

// Unlike lookAt(), a link yields its target's facts, and a dangling one yields nothing.
std::optional<FileFacts> PosixWorkflowFiles::lookThrough(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return factsOf(st);
}

}  // namespace core
