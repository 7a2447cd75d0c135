#pragma once
// Failing backings of the workflow's two seams, over the real ones so that
// every step that is not made to fail does what the disk does:
// - FailingWorkflowFiles fails a chosen call (the Kth of a kind, on names
//   that hold a given part) or stops writes after N bytes, as a full disk;
// - FailingCipher makes a cipher pass or a header step fail part-way, after
//   it has already changed the start of the file.

#include "program/core/FileCipher.h"
#include "program/core/WorkflowFiles.h"
#include "program/core/linux/PosixWorkflowFiles.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace coretest {

enum class FileStep {
    kPin,
    kOpenForReading,
    kOpenForUpdate,
    kCreate,
    kOverwrite,
    kWrite,
    kTruncate,
    kTakeOwner,
    kSync,
    kClose,
    kLookAt,
    kMayWrite,
    kRemove,
    kSyncDirectory,
    kSyncFileSystem,
};

class FailingWorkflowFiles final : public core::WorkflowFiles {
public:
    // The `nth` call (counted from 1) of `step` on a name holding `namePart`
    // fails, and with `andAfter` every later one too.
    void failAt(FileStep step, int nth, std::string namePart = {}, bool andAfter = false);
    // Writes to files whose names hold `namePart` stop after `bytes` bytes
    // in all: the write that crosses the limit puts what fits and fails.
    void failWritesAfter(std::uint64_t bytes, std::string namePart = {});
    // How many calls of `step` were made on names holding `namePart`.
    int calls(FileStep step, const std::string& namePart = {}) const;

    std::shared_ptr<core::PinnedDirectory> pin(const std::string& directory, bool& nameTooLong) override;
    std::optional<core::FileFacts> lookThrough(const std::string& path) override;

    // Whether this call fails; counts it. Called by the directories and the
    // open files too, with the whole name.
    bool fails(FileStep step, const std::string& path);
    // How many of `size` bytes a write to `path` may put.
    std::uint64_t writable(const std::string& path, std::uint64_t size);

private:
    struct Rule {
        FileStep step;
        int nth;
        std::string namePart;
        bool andAfter;
        int seen = 0;
    };
    mutable std::mutex m_lock;
    std::vector<Rule> m_rules;
    std::vector<std::pair<FileStep, std::string>> m_calls;
    bool m_byteLimit = false;
    std::uint64_t m_bytesLeft = 0;
    std::string m_byteNamePart;
    core::PosixWorkflowFiles m_disk;
};

enum class CipherStep { kEncrypt, kDecrypt };

class FailingCipher final : public core::FileCipher {
public:
    // The `nth` call (from 1) of `step` turns the first `damage` bytes of
    // the file to garbage and answers 2, as a pass whose write failed
    // part-way would.
    void failAt(CipherStep step, int nth, std::size_t damage);
    // The `nth` call (from 1) of `step` turns the first `damage` bytes of
    // the file to garbage, as a pass part-way through, sets `flag` (the user
    // stops the run then) and goes on with the library's pass under the stop
    // flag the caller handed, which is then to stop it.
    void stopDuring(CipherStep step, int nth, std::size_t damage, std::atomic<bool>& flag);

    std::int16_t checkMark(core::OpenFile& file) override { return m_library.checkMark(file); }
    std::int16_t headerKeyName(core::OpenFile& file, std::array<char, 17>& keyName) override {
        return m_library.headerKeyName(file, keyName);
    }
    std::int16_t headerKeyWord(core::OpenFile& file, std::int16_t& keyWord) override {
        return m_library.headerKeyWord(file, keyWord);
    }
    std::int16_t headerLevel(core::OpenFile& file, std::uint8_t& level) override {
        return m_library.headerLevel(file, level);
    }
    std::int16_t wordEncryptAddingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                         const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                         const std::atomic<bool>* stop) override;
    std::int16_t blowfishEncryptAddingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                             const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                             std::int16_t keyWord, const std::atomic<bool>* stop) override;
    std::int16_t wordDecryptRemovingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                           const std::atomic<bool>* stop) override;
    std::int16_t blowfishDecryptRemovingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                               const std::atomic<bool>* stop) override;
    std::int16_t wipe(core::OpenFile& file, const char* keyText) override { return m_library.wipe(file, keyText); }

private:
    bool fails(CipherStep step, core::OpenFile& file);
    void stopsHere(CipherStep step, core::OpenFile& file);

    std::map<CipherStep, int> m_seen;
    std::map<CipherStep, std::pair<int, std::size_t>> m_failures;
    struct Stop {
        int nth;
        std::size_t damage;
        std::atomic<bool>* flag;
        int seen;
    };
    std::map<CipherStep, Stop> m_stops;
    core::LibraryCipher m_library;
};

}  // namespace coretest
