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
    bool takeOwnerAndPermissions(const FileFacts& like) override {
        // The owner first: chown clears set-id bits.
        if (::geteuid() == 0) (void)::fchown(m_fd.get(), like.owner, like.group);
        return ::fchmod(m_fd.get(), like.permissions) == 0;
    }
    void startWriteBack() override { (void)::sync_file_range(m_fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }
    bool sync() override { return ::fsync(m_fd.get()) == 0; }
    bool close() override { return m_fd.close(); }

private:
    UniqueFd m_fd;
};

}  // namespace

std::unique_ptr<OpenFile> PosixWorkflowFiles::open(const std::string& path, OpenFor how) {
    int flags = O_CLOEXEC;
    switch (how) {
    case OpenFor::kReading: flags |= O_RDONLY; break;
    // O_EXCL: an existing file under the name is never overwritten.
    case OpenFor::kNewFile: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenFor::kOverwrite: flags |= O_WRONLY | O_TRUNC; break;
    }
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return nullptr;
    return std::make_unique<PosixOpenFile>(std::move(fd));
}

NameLookup PosixWorkflowFiles::lookAt(const std::string& path) {
    NameLookup lookup;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        lookup.facts = factsOf(st);
    else
        lookup.nameTooLong = errno == ENAMETOOLONG;
    return lookup;
}

std::optional<FileFacts> PosixWorkflowFiles::lookThrough(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return factsOf(st);
}

bool PosixWorkflowFiles::mayWrite(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool PosixWorkflowFiles::truncate(const std::string& path, std::uint64_t length) {
    return ::truncate(path.c_str(), static_cast<off_t>(length)) == 0;
}

bool PosixWorkflowFiles::remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool PosixWorkflowFiles::syncDirectory(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

bool PosixWorkflowFiles::syncFileSystemOf(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::syncfs(fd.get()) == 0;
}

}  // namespace core
