#include "program/core/FileCipher.h"

#include "library/include/korveld.h"

namespace core {

std::int16_t LibraryCipher::checkMark(const std::string& path) { return CHECKMARK(path.c_str()); }

std::int16_t LibraryCipher::headerKeyName(const std::string& path, std::array<char, 17>& keyName) {
    return GETFILEKEY(path.c_str(), keyName.data());
}

std::int16_t LibraryCipher::headerKeyWord(const std::string& path, std::int16_t& keyWord) {
    return GET_FILE_KEY_VALUE(path.c_str(), &keyWord);
}

std::int16_t LibraryCipher::headerLevel(const std::string& path, std::uint8_t& level) {
    return GET_FILE_SUBKEY(path.c_str(), &level);
}

std::int16_t LibraryCipher::wordPass(const std::string& path, std::int16_t keyWord, std::uint8_t level) {
    return ENCRYPTION_BY_WORD(path.c_str(), keyWord, &level);
}

std::int16_t LibraryCipher::blowfishPass(const std::string& path, const char* keyText, std::uint8_t level,
                                         bool encrypt) {
    return BF_ENCRYPTION(path.c_str(), keyText, level, encrypt ? 1 : 0);
}

std::int16_t LibraryCipher::addHeader(const std::string& path, const std::array<std::uint8_t, 16>& keyName,
                                      std::uint8_t level, const char* methodMark, std::int16_t keyWord) {
    return ADDHEADER(path.c_str(), keyName.data(), &level, reinterpret_cast<const std::uint8_t*>(methodMark),
                     keyWord);
}

std::int16_t LibraryCipher::removeHeader(const std::string& path) { return REMOVEHEADER(path.c_str()); }

std::int16_t LibraryCipher::wipe(const std::string& path, const char* keyText) {
    const std::uint8_t zeroLevel = 0;
    return ENCRYPTION(path.c_str(), keyText, &zeroLevel);
}

LibraryCipher& LibraryCipher::instance() {
    static LibraryCipher cipher;
    return cipher;
}

}  // namespace core
