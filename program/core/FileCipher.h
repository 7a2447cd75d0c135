#pragma once
// The cipher library's file operations as the workflow uses them, behind one
// interface so that a test can make a pass fail part-way. The real one,
// core::LibraryCipher, calls libkorveld.so; every call opens the file by its
// name and returns the library's result code (0 done, 1 cannot be opened,
// 2 unsuitable or a read or write failed, 3 no work buffer).

#include <array>
#include <cstdint>
#include <string>

namespace core {

class FileCipher {
public:
    virtual ~FileCipher() = default;
    // KORVELD_MARK_WORD_CIPHER, KORVELD_MARK_BLOWFISH, KORVELD_MARK_NONE, or 1 or 2.
    virtual std::int16_t checkMark(const std::string& path) = 0;
    // The header's key-name field (up to 16 characters and a zero byte).
    virtual std::int16_t headerKeyName(const std::string& path, std::array<char, 17>& keyName) = 0;
    virtual std::int16_t headerKeyWord(const std::string& path, std::int16_t& keyWord) = 0;
    virtual std::int16_t headerLevel(const std::string& path, std::uint8_t& level) = 0;
    // The word cipher's pass over the whole file (it undoes itself).
    virtual std::int16_t wordPass(const std::string& path, std::int16_t keyWord, std::uint8_t level) = 0;
    virtual std::int16_t blowfishPass(const std::string& path, const char* keyText, std::uint8_t level,
                                      bool encrypt) = 0;
    virtual std::int16_t addHeader(const std::string& path, const std::array<std::uint8_t, 16>& keyName,
                                   std::uint8_t level, const char* methodMark, std::int16_t keyWord) = 0;
    virtual std::int16_t removeHeader(const std::string& path) = 0;
    // Overwrites the file's bytes with a word-cipher pass under `keyText`
    // at level 0 (the wipe of a backup).
    virtual std::int16_t wipe(const std::string& path, const char* keyText) = 0;
};

class LibraryCipher final : public FileCipher {
public:
    std::int16_t checkMark(const std::string& path) override;
    std::int16_t headerKeyName(const std::string& path, std::array<char, 17>& keyName) override;
    std::int16_t headerKeyWord(const std::string& path, std::int16_t& keyWord) override;
    std::int16_t headerLevel(const std::string& path, std::uint8_t& level) override;
    std::int16_t wordPass(const std::string& path, std::int16_t keyWord, std::uint8_t level) override;
    std::int16_t blowfishPass(const std::string& path, const char* keyText, std::uint8_t level,
                              bool encrypt) override;
    std::int16_t addHeader(const std::string& path, const std::array<std::uint8_t, 16>& keyName,
                           std::uint8_t level, const char* methodMark, std::int16_t keyWord) override;
    std::int16_t removeHeader(const std::string& path) override;
    std::int16_t wipe(const std::string& path, const char* keyText) override;

    static LibraryCipher& instance();
};

}  // namespace core
