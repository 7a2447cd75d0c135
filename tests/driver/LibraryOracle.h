/*
 * Plain bytes go through the library by way of a file: store() writes them out, the library's
 * functions change that file by its path, and load() reads the result back. Callers check ready()
 * first, because everything except the key word conversion needs the directory made by the
 * constructor. A library call that reports an error gives an empty vector, so a test comparing
 * contents sees the failure as a mismatch.
 */
#pragma once
// Files as the library encrypts them, made by libkorveld.so itself in a
// private temporary directory: the other side of the contract the driver
// must meet byte for byte.

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/include/korveld.h"

namespace drivertest {

class LibraryOracle {
public:
    LibraryOracle()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // string holds the real path afterwards. On failure it returns null and m_dir stays empty,
        // which is what ready() reports.
        std::string pattern = (std::filesystem::temp_directory_path() / "kl386-oracle-XXXXXX").string();
        if (mkdtemp(pattern.data())) m_dir = pattern;
    }
    ~LibraryOracle()
    {
        // With an error_code, a failed removal is reported there instead of thrown as a filesystem
        // error out of the destructor.
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would share the directory, and the first of the two to be destroyed would delete the
    // other's files.
    LibraryOracle(const LibraryOracle&) = delete;
    LibraryOracle& operator=(const LibraryOracle&) = delete;

    bool ready() const { return !m_dir.empty(); }

    static std::uint16_t keyWordOf(const std::string& keyText)
    {
        return static_cast<std::uint16_t>(CONVERT_TO_WORD(keyText.c_str()));
    }

    // ENCRYPTION_BY_WORD over `plain` as a whole file.
    std::vector<std::uint8_t> encryptByWord(const std::vector<std::uint8_t>& plain, std::uint16_t keyWord,
                                            std::uint8_t level)
    {
        const std::string path = store(plain);
        // The library takes the word as a signed number. The cast keeps the bits: 0x9AB8 is passed
        // as -25928.
        const auto key = static_cast<std::int16_t>(keyWord);
        if (ENCRYPTION_BY_WORD(path.c_str(), key, &level) != 0) return {};
        return load(path);
    }

    // The whole encrypted file: body by ENCRYPTION_BY_WORD, then ADDHEADER
    // with the key name (16 bytes, zero-padded), the level, the mark
    // characters and the key word.
    std::vector<std::uint8_t> encryptedFile(const std::vector<std::uint8_t>& plain, std::uint16_t keyWord,
                                            const std::string& keyName, std::uint8_t level = 0,
                                            const char* method = "000")
    {
        const std::string path = store(plain);
        const auto key = static_cast<std::int16_t>(keyWord);
        // The cipher covers the file as a whole, so it has to run before the header is added, or
        // the header would be enciphered too.
        if (ENCRYPTION_BY_WORD(path.c_str(), key, &level) != 0) return {};
        std::array<std::uint8_t, 16> name{};
        // Longer names are cut to 16 bytes and shorter ones keep the array's zeros: "REPORTS" is
        // followed by nine of them.
        std::copy_n(keyName.begin(), std::min<std::size_t>(keyName.size(), 16), name.begin());
        if (ADDHEADER(path.c_str(), name.data(), &level, reinterpret_cast<const std::uint8_t*>(method), key) != 0)
            return {};
        return load(path);
    }
    std::vector<std::uint8_t> encryptedFile(const std::vector<std::uint8_t>& plain, const std::string& keyText,
                                            const std::string& keyName, std::uint8_t level = 0,
                                            const char* method = "000")
    {
        return encryptedFile(plain, keyWordOf(keyText), keyName, level, method);
    }

private:
    std::string store(const std::vector<std::uint8_t>& bytes)
    {
        // The counter gives each call a file of its own, and all of them stay until the destructor
        // removes the directory.
        const std::string path = m_dir + "/file" + std::to_string(m_next++);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream is closed on leaving this function, so the bytes are flushed before the
        // library opens the path.
        return path;
    }
    static std::vector<std::uint8_t> load(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Stream buffer iterators take every byte as it is, including whitespace, and the empty
        // braces stand for the end of input. A file that cannot be opened reads as empty.
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_dir;
    int m_next = 0;
};

}  // namespace drivertest
