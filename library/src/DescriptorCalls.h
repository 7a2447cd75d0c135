#pragma once
// The library's file operations on a descriptor the caller opened, for the
// programs of this system that link the cipher core (the same core that
// libkorveld.so is built from, so the bytes agree by construction). A caller
// that must work on exactly the file it looked at, never on whatever a name
// leads to by the time of the call, opens the file itself, checks it and
// hands the descriptor over. Not part of the C interface: libkorveld.so
// exports none of this.
//
// Results and arguments as the operation of the same meaning in korveld.h
// (CHECKMARK, GETFILEKEY, ...): 1 when the descriptor is not a regular file
// open for the access the operation needs (for an update, also when the
// file's mode grants no write permission). The descriptor stays the
// caller's: each call works on a duplicate and closes that.

#include <atomic>
#include <cstdint>

namespace korveld::descriptor {

std::int16_t checkMark(int fd);
// keyName: at least 17 bytes.
std::int16_t readKeyName(int fd, char* keyName);
std::int16_t readKeyValue(int fd, std::int16_t& keyValue);
std::int16_t readSubKey(int fd, std::uint8_t& subKey);
// keyName: 16 bytes; fileCrc: 3 mark characters.
std::int16_t addHeader(int fd, const std::uint8_t* keyName, std::uint8_t subKey, const std::uint8_t* fileCrc,
                       std::int16_t keyValue);
std::int16_t removeHeader(int fd);
std::int16_t encryptionByWord(int fd, std::int16_t key, std::uint8_t level);
// The word cipher with the key word of `keyText`, as ENCRYPTION.
std::int16_t encryption(int fd, const char* keyText, std::uint8_t level);
std::int16_t blowfishEncryption(int fd, const char* keyText, std::uint8_t level, bool encrypt);

// The cipher pass and the header step in one pass over the file, each byte
// read and written once (a file far larger than the page cache is then not
// written twice): the same bytes as the pass and then ADDHEADER with the
// same key name, level, mark and key word, or as REMOVEHEADER and then the
// pass; the same checks, made before anything changes.
//
// With `stop`, the pass looks at the flag before each chunk (a few MB) and,
// once it is set, ends there with kStopped: the file is then partly worked,
// as after a failed write, and only its backup brings it back.
inline constexpr std::int16_t kStopped = 4;
std::int16_t encryptionByWordAddingHeader(int fd, std::int16_t key, std::uint8_t level, const std::uint8_t* keyName,
                                          const std::uint8_t* fileCrc, const std::atomic<bool>* stop = nullptr);
std::int16_t blowfishEncryptionAddingHeader(int fd, const char* keyText, std::uint8_t level,
                                            const std::uint8_t* keyName, const std::uint8_t* fileCrc,
                                            std::int16_t keyValue, const std::atomic<bool>* stop = nullptr);
std::int16_t decryptionByWordRemovingHeader(int fd, std::int16_t key, std::uint8_t level,
                                            const std::atomic<bool>* stop = nullptr);
std::int16_t blowfishDecryptionRemovingHeader(int fd, const char* keyText, std::uint8_t level,
                                              const std::atomic<bool>* stop = nullptr);

}  // namespace korveld::descriptor
