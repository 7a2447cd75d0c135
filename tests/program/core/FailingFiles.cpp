/*
 * Wraps the real file and cipher operations so that tests can make a chosen step fail. Pinning a
 * directory gives a wrapper, which in turn wraps the files it opens, and both report back to the
 * one FailingWorkflowFiles that holds the rules, the call log and the byte budget under a lock. A
 * step is asked about first and reaches the disk only if no rule fails it, except for closing. The
 * cipher wrapper keeps its own counts and damages the start of the file before it fails or raises
 * a stop flag.
 */
#include "tests/program/core/FailingFiles.h"

#include <algorithm>
#include <unistd.h>

namespace coretest {

namespace {

// Matches anywhere in the path, directories included: "a.txt" is also found in "/tmp/data.txt". An
// empty part matches all paths.
bool holds(const std::string& path, const std::string& part) {
    return part.empty() || path.find(part) != std::string::npos;
}

// Keeps a reference to the rules, so the FailingWorkflowFiles must outlive the files opened
// through it.
class FailingOpenFile final : public core::OpenFile {
public:
    FailingOpenFile(FailingWorkflowFiles& files, std::string path, std::unique_ptr<core::OpenFile> inner)
        : m_files(files), m_path(std::move(path)), m_inner(std::move(inner)) {}

    std::optional<core::FileFacts> facts() override { return m_inner->facts(); }
    // Reads go straight through: they are neither counted nor made to fail.
    std::optional<std::size_t> readAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
        return m_inner->readAt(buffer, offset);
    }
    bool writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
        // Asked before the budget, so a write failed by a rule puts no bytes and uses none of the
        // allowance.
        if (m_files.fails(FileStep::kWrite, m_path)) return false;
        const std::uint64_t fits = m_files.writable(m_path, data.size());
        if (fits < data.size()) {
            // Puts the part that fits, as a disk that fills up mid-write. With 10 bytes allowed, a
            // first write of 6 passes; a second of 6 puts 4 and fails. The inner result does not
            // matter, as false is returned either way.
            if (fits > 0) (void)m_inner->writeAt(data.first(fits), offset);
            return false;
        }
        return m_inner->writeAt(data, offset);
    }
    bool truncate(std::uint64_t length) override {
        // A failed step is still counted, but the short circuit keeps the file at its old length.
        return !m_files.fails(FileStep::kTruncate, m_path) && m_inner->truncate(length);
    }
    int descriptor() const override { return m_inner->descriptor(); }
    bool takeOwnerAndPermissions(const core::FileFacts& like) override {
        return !m_files.fails(FileStep::kTakeOwner, m_path) && m_inner->takeOwnerAndPermissions(like);
    }
    void startWriteBack() override { m_inner->startWriteBack(); }
    bool sync() override { return !m_files.fails(FileStep::kSync, m_path) && m_inner->sync(); }
    bool close() override {
        // Closes the real file first, so that a made-up failure does not leak its descriptor.
        const bool closed = m_inner->close();
        return !m_files.fails(FileStep::kClose, m_path) && closed;
    }

private:
    FailingWorkflowFiles& m_files;
    std::string m_path;
    std::unique_ptr<core::OpenFile> m_inner;
};

class FailingPinnedDirectory final : public core::PinnedDirectory {
public:
    FailingPinnedDirectory(FailingWorkflowFiles& files, std::shared_ptr<core::PinnedDirectory> inner)
        : m_files(files), m_inner(std::move(inner)) {}

    const std::string& path() const override { return m_inner->path(); }
    core::NameLookup lookAt(const std::string& name) override {
        // A failed look-up gives a default-made NameLookup, without asking the disk.
        if (m_files.fails(FileStep::kLookAt, whole(name))) return {};
        return m_inner->lookAt(name);
    }
    bool mayWrite(const std::string& name) override {
        return !m_files.fails(FileStep::kMayWrite, whole(name)) && m_inner->mayWrite(name);
    }
    std::unique_ptr<core::OpenFile> open(const std::string& name, core::OpenFor how,
                                         const core::FileFacts* expected) override {
        // Each way of opening has its own step, so a test can fail creation and leave reading
        // alone. The last branch takes whatever is not one of the three named ways.
        const FileStep step = how == core::OpenFor::kReading  ? FileStep::kOpenForReading
                              : how == core::OpenFor::kUpdate  ? FileStep::kOpenForUpdate
                              : how == core::OpenFor::kNewFile ? FileStep::kCreate
                                                               : FileStep::kOverwrite;
        // Fails before the real open, so a failed creation leaves no new file behind.
        if (m_files.fails(step, whole(name))) return nullptr;
        std::unique_ptr<core::OpenFile> inner = m_inner->open(name, how, expected);
        if (!inner) return nullptr;
        // The file gets its whole path, so that its writes, syncs and closing are matched by the
        // same name parts as its opening.
        return std::make_unique<FailingOpenFile>(m_files, whole(name), std::move(inner));
    }
    bool remove(const std::string& name, const core::FileFacts& expected) override {
        return !m_files.fails(FileStep::kRemove, whole(name)) && m_inner->remove(name, expected);
    }
    // Directory-wide steps are matched against the directory's own path, with no file name added.
    bool sync() override { return !m_files.fails(FileStep::kSyncDirectory, path()) && m_inner->sync(); }
    bool syncFileSystem() override {
        return !m_files.fails(FileStep::kSyncFileSystem, path()) && m_inner->syncFileSystem();
    }
    std::uint64_t device() const override { return m_inner->device(); }

private:
    std::string whole(const std::string& name) const { return path() + "/" + name; }

    FailingWorkflowFiles& m_files;
    std::shared_ptr<core::PinnedDirectory> m_inner;
};

}  // namespace

// Rules add up, and each counts matching calls from the moment it is added, not from the start of
// the run.
void FailingWorkflowFiles::failAt(FileStep step, int nth, std::string namePart, bool andAfter) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_rules.push_back(Rule{step, nth, std::move(namePart), andAfter});
}

// There is one budget: a second call replaces both the bytes left and the name part of the first.
void FailingWorkflowFiles::failWritesAfter(std::uint64_t bytes, std::string namePart) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_byteLimit = true;
    m_bytesLeft = bytes;
    m_byteNamePart = std::move(namePart);
}

// Counts from the log, so it includes calls that were made to fail and calls made before any rule
// was added.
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
    // Goes through all rules even after one has failed the call, because each matching rule must
    // advance its own count.
    for (Rule& rule : m_rules) {
        if (rule.step != step || !holds(path, rule.namePart)) continue;
        ++rule.seen;
        // With nth 2, calls 1, 2 and 3 pass, fail and pass; with andAfter the third fails too.
        if (rule.seen == rule.nth || (rule.andAfter && rule.seen > rule.nth)) fail = true;
    }
    return fail;
}

std::uint64_t FailingWorkflowFiles::writable(const std::string& path, std::uint64_t size) {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (!m_byteLimit || !holds(path, m_byteNamePart)) return size;
    const std::uint64_t fits = std::min(size, m_bytesLeft);
    // The allowance is shared by all files whose paths match, not granted to each. Once it reaches
    // 0, further writes of any bytes to them fit nothing.
    m_bytesLeft -= fits;
    return fits;
}

std::shared_ptr<core::PinnedDirectory> FailingWorkflowFiles::pin(const std::string& directory, bool& nameTooLong) {
    // Set here because a pin failed by a rule returns before the disk could set it.
    nameTooLong = false;
    if (fails(FileStep::kPin, directory)) return nullptr;
    std::shared_ptr<core::PinnedDirectory> inner = m_disk.pin(directory, nameTooLong);
    if (!inner) return nullptr;
    return std::make_shared<FailingPinnedDirectory>(*this, std::move(inner));
}

// Not counted and not open to failure: no FileStep stands for it.
std::optional<core::FileFacts> FailingWorkflowFiles::lookThrough(const std::string& path) {
    return m_disk.lookThrough(path);
}

// ---- the cipher ---------------------------------------------------------------

void FailingCipher::failAt(CipherStep step, int nth, std::size_t damage) { m_failures[step] = {nth, damage}; }

bool FailingCipher::fails(CipherStep step, core::OpenFile& file) {
    const auto failure = m_failures.find(step);
    // The count advances only while a failure is set for this step, so passes made before failAt
    // are not counted.
    if (failure == m_failures.end() || ++m_seen[step] != failure->second.first) return false;
    std::vector<std::uint8_t> bytes(failure->second.second);
    // Reading first limits the damage to what the file holds: asking for 100 bytes of a 40-byte
    // file damages 40 and does not lengthen it.
    const std::optional<std::size_t> got = file.readAt(bytes, 0);
    // XOR with a non-zero value changes each byte for certain, whatever it held.
    for (std::uint8_t& byte : bytes) byte ^= 0x5A;
    // Writes through the descriptor rather than writeAt, so the damage is neither logged as a
    // write nor charged to the byte budget.
    if (got && *got > 0) (void)::pwrite(file.descriptor(), bytes.data(), *got, 0);
    return true;
}

void FailingCipher::stopDuring(CipherStep step, int nth, std::size_t damage, std::atomic<bool>& flag) {
    // Only the flag's address is kept, so the flag must live until the chosen pass. One stop is
    // held per step, and setting it again starts its count at 0.
    m_stops[step] = Stop{nth, damage, &flag, 0};
}

void FailingCipher::stopsHere(CipherStep step, core::OpenFile& file) {
    const auto stop = m_stops.find(step);
    if (stop == m_stops.end() || ++stop->second.seen != stop->second.nth) return;
    std::vector<std::uint8_t> bytes(stop->second.damage);
    const std::optional<std::size_t> got = file.readAt(bytes, 0);
    for (std::uint8_t& byte : bytes) byte ^= 0x5A;
    if (got && *got > 0) (void)::pwrite(file.descriptor(), bytes.data(), *got, 0);
    // Raised after the damage, so the library's pass starts on a changed file with the stop
    // already asked for.
    stop->second.flag->store(true);
}

std::int16_t FailingCipher::wordEncryptAddingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                    const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                                    const std::atomic<bool>* stop) {
    // Answers 2 without running the library's pass. Such a call returns before stopsHere, so it
    // does not advance the count of a planned stop.
    if (fails(CipherStep::kEncrypt, file)) return 2;
    stopsHere(CipherStep::kEncrypt, file);
    return m_library.wordEncryptAddingHeader(file, keyWord, level, keyName, methodMark, stop);
}

std::int16_t FailingCipher::blowfishEncryptAddingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                                        const std::array<std::uint8_t, 16>& keyName,
                                                        const char* methodMark, std::int16_t keyWord,
                                                        const std::atomic<bool>* stop) {
    // Shares its count with the word method: a word pass followed by a Blowfish pass are
    // encryptions 1 and 2.
    if (fails(CipherStep::kEncrypt, file)) return 2;
    stopsHere(CipherStep::kEncrypt, file);
    return m_library.blowfishEncryptAddingHeader(file, keyText, level, keyName, methodMark, keyWord, stop);
}

std::int16_t FailingCipher::wordDecryptRemovingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                      const std::atomic<bool>* stop) {
    // Decryption has a count of its own, so encrypting a file first does not shift which
    // decryption fails.
    if (fails(CipherStep::kDecrypt, file)) return 2;
    stopsHere(CipherStep::kDecrypt, file);
    return m_library.wordDecryptRemovingHeader(file, keyWord, level, stop);
}

std::int16_t FailingCipher::blowfishDecryptRemovingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                                          const std::atomic<bool>* stop) {
    if (fails(CipherStep::kDecrypt, file)) return 2;
    stopsHere(CipherStep::kDecrypt, file);
    return m_library.blowfishDecryptRemovingHeader(file, keyText, level, stop);
}

}  // namespace coretest
