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

std::string twinPassword(std::string_view password) {
    const std::uint16_t wanted = static_cast<std::uint16_t>(keys::KeyFile::passwordKeyWord(password) ^ 0x0100);
    // Passwords of 1 to 8 printable characters that stay as typed (no a to
    // z, which the login upper-cases); a fixed seed finds the same twin every
    // run, after some 100000 tries.
    std::string alphabet;
    for (char c = '!'; c <= '~'; ++c)
        if (c < 'a' || c > 'z') alphabet += c;
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int tries = 0; tries < 8000000; ++tries) {
        std::string candidate(1 + next() % 8, ' ');
        for (char& c : candidate) c = alphabet[next() % alphabet.size()];
        if (keys::KeyFile::passwordKeyWord(candidate) == wanted) return candidate;
    }
    return {};
}

}  // namespace keystest
