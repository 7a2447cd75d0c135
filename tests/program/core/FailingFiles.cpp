#include "tests/program/core/FailingFiles.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace coretest {

namespace {

bool holds(const std::string& path, const std::string& part) {
    return part.empty() || path.find(part) != std::string::npos;
}

class FailingOpenFile final : public core::OpenFile {
public:
    FailingOpenFile(FailingWorkflowFiles& files, std::string path, std::unique_ptr<core::OpenFile> inner)
        : m_files(files), m_path(std::move(path)), m_inner(std::move(inner)) {}

    std::optional<core::FileFacts> facts() override { return m_inner->facts(); }
    std::optional<std::size_t> readAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
        return m_inner->readAt(buffer, offset);
    }
    bool writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
        if (m_files.fails(FileStep::kWrite, m_path)) return false;
        const std::uint64_t fits = m_files.writable(m_path, data.size());
        if (fits < data.size()) {
            if (fits > 0) (void)m_inner->writeAt(data.first(fits), offset);
            return false;
        }
        return m_inner->writeAt(data, offset);
    }
    bool takeOwnerAndPermissions(const core::FileFacts& like) override {
        return !m_files.fails(FileStep::kTakeOwner, m_path) && m_inner->takeOwnerAndPermissions(like);
    }
    void startWriteBack() override { m_inner->startWriteBack(); }
    bool sync() override { return !m_files.fails(FileStep::kSync, m_path) && m_inner->sync(); }
    bool close() override {
        const bool closed = m_inner->close();
        return !m_files.fails(FileStep::kClose, m_path) && closed;
    }

private:
    FailingWorkflowFiles& m_files;
    std::string m_path;
    std::unique_ptr<core::OpenFile> m_inner;
};

}  // namespace

void FailingWorkflowFiles::failAt(FileStep step, int nth, std::string namePart, bool andAfter) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_rules.push_back(Rule{step, nth, std::move(namePart), andAfter});
}

void FailingWorkflowFiles::failWritesAfter(std::uint64_t bytes, std::string namePart) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_byteLimit = true;
    m_bytesLeft = bytes;
    m_byteNamePart = std::move(namePart);
}

int FailingWorkflowFiles::calls(FileStep step, const std::string& namePart) const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const auto& call) {
        return call.first == step && holds(call.second, namePart);
    }));
}

bool FailingWorkflowFiles::fails(FileStep step, const std::string& path) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_calls.emplace_back(step, path);
    bool fail = false;
    for (Rule& rule : m_rules) {
        if (rule.step != step || !holds(path, rule.namePart)) continue;
        ++rule.seen;
        if (rule.seen == rule.nth || (rule.andAfter && rule.seen > rule.nth)) fail = true;
    }
    return fail;
}

std::uint64_t FailingWorkflowFiles::writable(const std::string& path, std::uint64_t size) {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (!m_byteLimit || !holds(path, m_byteNamePart)) return size;
    const std::uint64_t fits = std::min(size, m_bytesLeft);
    m_bytesLeft -= fits;
    return fits;
}

std::unique_ptr<core::OpenFile> FailingWorkflowFiles::open(const std::string& path, core::OpenFor how) {
    const FileStep step = how == core::OpenFor::kReading  ? FileStep::kOpenForReading
                          : how == core::OpenFor::kNewFile ? FileStep::kCreate
                                                           : FileStep::kOverwrite;
    if (fails(step, path)) return nullptr;
    std::unique_ptr<core::OpenFile> inner = m_disk.open(path, how);
    if (!inner) return nullptr;
    return std::make_unique<FailingOpenFile>(*this, path, std::move(inner));
}

core::NameLookup FailingWorkflowFiles::lookAt(const std::string& path) {
    if (fails(FileStep::kLookAt, path)) return {};
    return m_disk.lookAt(path);
}

std::optional<core::FileFacts> FailingWorkflowFiles::lookThrough(const std::string& path) {
    return m_disk.lookThrough(path);
}

bool FailingWorkflowFiles::mayWrite(const std::string& path) {
    return !fails(FileStep::kMayWrite, path) && m_disk.mayWrite(path);
}

bool FailingWorkflowFiles::truncate(const std::string& path, std::uint64_t length) {
    return !fails(FileStep::kTruncate, path) && m_disk.truncate(path, length);
}

bool FailingWorkflowFiles::remove(const std::string& path) {
    return !fails(FileStep::kRemove, path) && m_disk.remove(path);
}

bool FailingWorkflowFiles::syncDirectory(const std::string& directory) {
    return !fails(FileStep::kSyncDirectory, directory) && m_disk.syncDirectory(directory);
}

bool FailingWorkflowFiles::syncFileSystemOf(const std::string& directory) {
    return !fails(FileStep::kSyncFileSystem, directory) && m_disk.syncFileSystemOf(directory);
}

// ---- the cipher ---------------------------------------------------------------

void FailingCipher::failAt(CipherStep step, int nth, std::size_t damage) { m_failures[step] = {nth, damage}; }

bool FailingCipher::fails(CipherStep step, const std::string& path) {
    const auto failure = m_failures.find(step);
    if (failure == m_failures.end() || ++m_seen[step] != failure->second.first) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    std::vector<std::uint8_t> bytes(failure->second.second);
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    for (std::uint8_t& byte : bytes) byte ^= 0x5A;
    if (got > 0) (void)::pwrite(fd, bytes.data(), static_cast<std::size_t>(got), 0);
    ::close(fd);
    return true;
}

std::int16_t FailingCipher::wordPass(const std::string& path, std::int16_t keyWord, std::uint8_t level) {
    if (fails(CipherStep::kPass, path)) return 2;
    return m_library.wordPass(path, keyWord, level);
}

std::int16_t FailingCipher::blowfishPass(const std::string& path, const char* keyText, std::uint8_t level,
                                         bool encrypt) {
    if (fails(CipherStep::kPass, path)) return 2;
    return m_library.blowfishPass(path, keyText, level, encrypt);
}

std::int16_t FailingCipher::addHeader(const std::string& path, const std::array<std::uint8_t, 16>& keyName,
                                      std::uint8_t level, const char* methodMark, std::int16_t keyWord) {
    if (fails(CipherStep::kAddHeader, path)) return 2;
    return m_library.addHeader(path, keyName, level, methodMark, keyWord);
}

std::int16_t FailingCipher::removeHeader(const std::string& path) {
    if (fails(CipherStep::kRemoveHeader, path)) return 2;
    return m_library.removeHeader(path);
}

}  // namespace coretest
