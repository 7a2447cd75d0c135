#include "program/core/FileCipher.h"

#include "library/src/DescriptorCalls.h"

namespace core {

namespace descriptor = korveld::descriptor;

std::int16_t LibraryCipher::checkMark(OpenFile& file) { return descriptor::checkMark(file.descriptor()); }

std::int16_t LibraryCipher::headerKeyName(OpenFile& file, std::array<char, 17>& keyName) {
    return descriptor::readKeyName(file.descriptor(), keyName.data());
}

std::int16_t LibraryCipher::headerKeyWord(OpenFile& file, std::int16_t& keyWord) {
    return descriptor::readKeyValue(file.descriptor(), keyWord);
}

std::int16_t LibraryCipher::headerLevel(OpenFile& file, std::uint8_t& level) {
    return descriptor::readSubKey(file.descriptor(), level);
}

std::int16_t LibraryCipher::wordPass(OpenFile& file, std::int16_t keyWord, std::uint8_t level) {
    return descriptor::encryptionByWord(file.descriptor(), keyWord, level);
}

std::int16_t LibraryCipher::blowfishPass(OpenFile& file, const char* keyText, std::uint8_t level, bool encrypt) {
    return descriptor::blowfishEncryption(file.descriptor(), keyText, level, encrypt);
}

std::int16_t LibraryCipher::addHeader(OpenFile& file, const std::array<std::uint8_t, 16>& keyName,
                                      std::uint8_t level, const char* methodMark, std::int16_t keyWord) {
    return descriptor::addHeader(file.descriptor(), keyName.data(), level,
                                 reinterpret_cast<const std::uint8_t*>(methodMark), keyWord);
}

std::int16_t LibraryCipher::removeHeader(OpenFile& file) { return descriptor::removeHeader(file.descriptor()); }

std::int16_t LibraryCipher::wipe(OpenFile& file, const char* keyText) {
    return descriptor::encryption(file.descriptor(), keyText, 0);
}

LibraryCipher& LibraryCipher::instance() {
    static LibraryCipher cipher;
    return cipher;
}

}  // namespace core
