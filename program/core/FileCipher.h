#pragma once
// The cipher library's file operations as the workflow uses them, on a file
// the workflow opened and checked itself, behind one interface so that a
// test can make a pass fail part-way. The real one, core::LibraryCipher,
// hands the file's descriptor to the cipher core (the core libkorveld.so is
// built from); results are the library's (0 done, 1 cannot be opened as
// needed, 2 unsuitable or a read or write failed, 3 no work buffer).

#include "program/core/WorkflowFiles.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace core {

class FileCipher {
public:
    virtual ~FileCipher() = default;
    // KORVELD_MARK_WORD_CIPHER, KORVELD_MARK_BLOWFISH, KORVELD_MARK_NONE, or 1 or 2.
    virtual std::int16_t checkMark(OpenFile& file) = 0;
    // The header's key-name field (up to 16 characters and a zero byte).
    virtual std::int16_t headerKeyName(OpenFile& file, std::array<char, 17>& keyName) = 0;
    virtual std::int16_t headerKeyWord(OpenFile& file, std::int16_t& keyWord) = 0;
    virtual std::int16_t headerLevel(OpenFile& file, std::uint8_t& level) = 0;
    // The cipher pass and the header step in one pass over the file, each
    // byte read and written once: the body encrypted and moved behind the
    // header (`keyName`, `level`, `methodMark`, `keyWord`), or the header
    // removed and the body decrypted. The word cipher takes the key word,
    // Blowfish the key text. `stop`, where given, is looked at before each
    // chunk of the pass: once it is set, the pass ends there with kStopped,
    // the file partly worked (only its backup brings it back).
    static constexpr std::int16_t kStopped = 4;
    virtual std::int16_t wordEncryptAddingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                 const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                                 const std::atomic<bool>* stop) = 0;
    virtual std::int16_t blowfishEncryptAddingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                                     const std::array<std::uint8_t, 16>& keyName,
                                                     const char* methodMark, std::int16_t keyWord,
                                                     const std::atomic<bool>* stop) = 0;
    virtual std::int16_t wordDecryptRemovingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                   const std::atomic<bool>* stop) = 0;
    virtual std::int16_t blowfishDecryptRemovingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                                       const std::atomic<bool>* stop) = 0;
    // Overwrites the file's bytes with a word-cipher pass under `keyText`
    // at level 0 (the wipe of a backup).
    virtual std::int16_t wipe(OpenFile& file, const char* keyText) = 0;
    // Wipes what the Blowfish passes keep of the last key in the calling
    // thread (its key schedule, for the next file of a run).
    virtual void forgetKeySchedule() noexcept {}
};

class LibraryCipher final : public FileCipher {
public:
    std::int16_t checkMark(OpenFile& file) override;
    std::int16_t headerKeyName(OpenFile& file, std::array<char, 17>& keyName) override;
    std::int16_t headerKeyWord(OpenFile& file, std::int16_t& keyWord) override;
    std::int16_t headerLevel(OpenFile& file, std::uint8_t& level) override;
    std::int16_t wordEncryptAddingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                         const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                         const std::atomic<bool>* stop) override;
    std::int16_t blowfishEncryptAddingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                             const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                             std::int16_t keyWord, const std::atomic<bool>* stop) override;
    std::int16_t wordDecryptRemovingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                           const std::atomic<bool>* stop) override;
    std::int16_t blowfishDecryptRemovingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                               const std::atomic<bool>* stop) override;
    std::int16_t wipe(OpenFile& file, const char* keyText) override;
    void forgetKeySchedule() noexcept override;

    static LibraryCipher& instance();
};

}  // namespace core
