#include "tests/program/keys/KeyTestSupport.h"

#include "library/include/korveld.h"

namespace keystest {

Bytes wordCiphered(const Bytes& bytes, std::uint16_t keyWord) {
    if (bytes.empty()) return bytes;
    Bytes work(bytes);
    work.resize((bytes.size() + 127) / 128 * 128, 0);
    const auto size = static_cast<std::uint16_t>(bytes.size());
    const auto key = static_cast<std::int16_t>(keyWord);
    const std::uint8_t level = 0;
    ENCRYPT_DECRYPT(work.data(), &size, &key, &level);
    work.resize(bytes.size());
    return work;
}

Bytes keyFileBytes(std::string_view password, const std::vector<std::pair<std::string, std::string>>& records,
                   const Bytes& tail, std::string_view head) {
    const std::uint16_t word = keys::KeyFile::passwordKeyWord(password);
    Bytes check(head.begin(), head.end());
    check.resize(16, ' ');
    check.insert(check.end(), keys::kCheckMarker.begin(), keys::kCheckMarker.end());
    Bytes area;
    for (const auto& [name, value] : records) {
        std::string record = keys::padded(name, 8) + keys::padded(value, 16);
        area.insert(area.end(), record.begin(), record.end());
    }
    Bytes file = wordCiphered(check, word);
    Bytes areaCipher = wordCiphered(area, word);
    file.insert(file.end(), areaCipher.begin(), areaCipher.end());
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

}  // namespace keystest
