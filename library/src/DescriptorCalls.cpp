/*
 * Lets a caller run the header and cipher operations on a descriptor it already holds. Each call
 * turns down null pointers first, then goes through one wrapper that adopts the descriptor with
 * the access needed, runs a lambda on the handle and turns the result into a 16-bit code. The
 * lambdas capture by reference, which holds because the wrapper runs them before it returns.
 * Nothing is kept between calls.
 */
#include "library/src/DescriptorCalls.h"

#include "library/src/BlowfishPass.h"
#include "library/src/FileHandle.h"
#include "library/src/HeaderFile.h"
#include "library/src/HeaderFormat.h"
#include "library/src/WordCipher.h"
#include "library/src/WordCipherPass.h"

#include <array>
#include <cstring>
#include <string_view>

namespace korveld::descriptor {

namespace {

constexpr std::int16_t kCannotOpen = codeOf(Result::CannotOpen);
constexpr std::int16_t kUnsuitable = codeOf(Result::Unsuitable);
// The header spells the stop code as a plain number so that its users need not include Result.h;
// this ties the two together at compile time.
static_assert(kStopped == codeOf(Result::Stopped));

// Runs `body` on a handle of the descriptor, no exception escaping.
template <typename Body>
std::int16_t onFile(int fd, Access access, std::int16_t failure, Body&& body) noexcept {
    // Adopting the handle is inside the try as well, so an exception from there also becomes the
    // failure code. The function is noexcept, and an exception leaving it would end the program.
    try {
        auto file = FileHandle::adopt(fd, access);
        if (!file) {
            return kCannotOpen;
        }
        return body(*file);
    } catch (...) {
        return failure;
    }
}

}  // namespace

std::int16_t checkMark(int fd) {
    // A read-only query reports an exception as CannotOpen, where the other operations here give
    // Unsuitable.
    return onFile(fd, Access::Read, kCannotOpen, [](FileHandle& file) { return codeOf(korveld::checkMark(file)); });
}

std::int16_t readKeyName(int fd, char* keyName) {
    if (keyName == nullptr) {
        return kUnsuitable;
    }
    return onFile(fd, Access::Read, kUnsuitable, [&](FileHandle& file) {
        // The name is read into a local buffer first, so the caller's buffer stays as it was
        // unless the result is Done.
        char name[kKeyNameSize + 1];
        std::size_t length = 0;
        const Result r = korveld::readKeyName(file, name, length);
        if (r == Result::Done) {
            // One byte more than the length is copied, to take the terminator along; a full
            // 16-byte name therefore fills 17 bytes.
            std::memcpy(keyName, name, length + 1);
        }
        return codeOf(r);
    });
}

std::int16_t readKeyValue(int fd, std::int16_t& keyValue) {
    return onFile(fd, Access::Read, kUnsuitable, [&](FileHandle& file) {
        std::uint16_t word = 0;
        const Result r = korveld::readKeyValue(file, word);
        if (r == Result::Done) {
            // The stored word is unsigned and the interface signed: the bits are kept, so 65535
            // comes out as -1.
            keyValue = static_cast<std::int16_t>(word);
        }
        return codeOf(r);
    });
}

std::int16_t readSubKey(int fd, std::uint8_t& subKey) {
    return onFile(fd, Access::Read, kUnsuitable,
                  [&](FileHandle& file) { return codeOf(korveld::readSubKey(file, subKey)); });
}

std::int16_t addHeader(int fd, const std::uint8_t* keyName, std::uint8_t subKey, const std::uint8_t* fileCrc,
                       std::int16_t keyValue) {
    if (keyName == nullptr || fileCrc == nullptr) {
        return kUnsuitable;
    }
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        std::uint8_t name[kKeyNameSize];
        std::uint8_t marks[kFileCrcSize];
        std::memcpy(name, keyName, sizeof name);
        std::memcpy(marks, fileCrc, sizeof marks);
        return codeOf(korveld::addHeader(file, name, subKey, marks, static_cast<std::uint16_t>(keyValue)));
    });
}

std::int16_t removeHeader(int fd) {
    return onFile(fd, Access::Update, kUnsuitable,
                  [](FileHandle& file) { return codeOf(korveld::removeHeader(file)); });
}

std::int16_t encryptionByWord(int fd, std::int16_t key, std::uint8_t level) {
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        // The reverse of the cast in readKeyValue: a key of -1 is used as the word 65535.
        return codeOf(encryptFileByWord(file, static_cast<std::uint16_t>(key), level));
    });
}

std::int16_t encryption(int fd, const char* keyText, std::uint8_t level) {
    // Tested before the string_view is built, since building one from a null pointer is undefined.
    if (keyText == nullptr) {
        return kUnsuitable;
    }
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        return codeOf(encryptFileByWord(file, keyWordOf(std::string_view(keyText)), level));
    });
}

std::int16_t blowfishEncryption(int fd, const char* keyText, std::uint8_t level, bool encrypt) {
    if (keyText == nullptr) {
        return kUnsuitable;
    }
    // The count stops one past the longest key allowed. With a limit of 98, a text of 150
    // characters gives 99, still too long, so the pass refuses it instead of working with a
    // shortened key.
    const std::size_t length = ::strnlen(keyText, kBlowfishMaxKeyText + 1);
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        return codeOf(blowfishFilePass(file, std::string_view(keyText, length), level,
                                       encrypt ? Direction::Encrypt : Direction::Decrypt));
    });
}

namespace {

// Gathers the caller's loose pointers into arrays of the exact sizes buildHeader takes. Both
// pointers must be non-null, which the callers check first, and must have 16 and 3 readable bytes;
// no terminator is looked for. The level goes where addHeader puts its sub key.
std::array<std::uint8_t, kHeaderSize> headerOf(const std::uint8_t* keyName, std::uint8_t level,
                                               const std::uint8_t* fileCrc, std::int16_t keyValue) {
    std::uint8_t name[kKeyNameSize];
    std::uint8_t marks[kFileCrcSize];
    std::memcpy(name, keyName, sizeof name);
    std::memcpy(marks, fileCrc, sizeof marks);
    return buildHeader(name, level, marks, static_cast<std::uint16_t>(keyValue));
}

}  // namespace

std::int16_t encryptionByWordAddingHeader(int fd, std::int16_t key, std::uint8_t level, const std::uint8_t* keyName,
                                          const std::uint8_t* fileCrc, const std::atomic<bool>* stop) {
    if (keyName == nullptr || fileCrc == nullptr) {
        return kUnsuitable;
    }
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        // The cipher's key word is also the key value stored in the header, so this call needs no
        // separate argument for it.
        const auto header = headerOf(keyName, level, fileCrc, key);
        return codeOf(encryptFileByWordAddingHeader(file, static_cast<std::uint16_t>(key), level, header, stop));
    });
}

std::int16_t blowfishEncryptionAddingHeader(int fd, const char* keyText, std::uint8_t level,
                                            const std::uint8_t* keyName, const std::uint8_t* fileCrc,
                                            std::int16_t keyValue, const std::atomic<bool>* stop) {
    if (keyText == nullptr || keyName == nullptr || fileCrc == nullptr) {
        return kUnsuitable;
    }
    const std::size_t length = ::strnlen(keyText, kBlowfishMaxKeyText + 1);
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        // Here the key value comes from the caller and is only stored in the header; the cipher is
        // keyed from the text.
        const auto header = headerOf(keyName, level, fileCrc, keyValue);
        return codeOf(
            korveld::blowfishEncryptAddingHeader(file, std::string_view(keyText, length), level, header, stop));
    });
}

std::int16_t decryptionByWordRemovingHeader(int fd, std::int16_t key, std::uint8_t level,
                                            const std::atomic<bool>* stop) {
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        // The key and level come from the caller; this call does not take them from the header it
        // removes.
        return codeOf(decryptFileByWordRemovingHeader(file, static_cast<std::uint16_t>(key), level, stop));
    });
}

std::int16_t blowfishDecryptionRemovingHeader(int fd, const char* keyText, std::uint8_t level,
                                              const std::atomic<bool>* stop) {
    if (keyText == nullptr) {
        return kUnsuitable;
    }
    // Bounded as in blowfishEncryption, so an overlong text reaches the pass as 99 characters and
    // is refused there.
    const std::size_t length = ::strnlen(keyText, kBlowfishMaxKeyText + 1);
    return onFile(fd, Access::Update, kUnsuitable, [&](FileHandle& file) {
        return codeOf(korveld::blowfishDecryptRemovingHeader(file, std::string_view(keyText, length), level, stop));
    });
}

}  // namespace korveld::descriptor
