// The C entry points of libkorveld.so: each checks its pointers, converts the
// C types and runs the C++ body inside one guard, so that no exception ever
// crosses into the caller.

#include "library/include/korveld.h"

#include "library/abi/Guard.h"
#include "library/src/BlowfishPass.h"
#include "library/src/CheckValue.h"
#include "library/src/HeaderFile.h"
#include "library/src/PositionalTransform.h"
#include "library/src/WordCipher.h"
#include "library/src/WordCipherPass.h"

#include <cstring>
#include <string_view>

namespace {

using korveld::abi::guarded;

// Both codes are held as int16_t because every return inside one lambda must have the same type,
// and guarded() takes its own result type from the failure code it is handed.
constexpr std::int16_t kCannotOpen = korveld::codeOf(korveld::Result::CannotOpen);
constexpr std::int16_t kUnsuitable = korveld::codeOf(korveld::Result::Unsuitable);

// The null test must come first, since the second half reads through the pointer. Callers use this
// to answer kCannotOpen before they look at their other arguments, so a bad path wins over a bad
// pointer.
bool emptyPath(const char* path) { return path == nullptr || *path == '\0'; }

}  // namespace

extern "C" {

int16_t CHECKMARK(const char* FileName) {
    // An exception is reported here as kCannotOpen, as in CALCULATE_CRC; the other guarded entry
    // points turn it into kUnsuitable.
    return guarded(kCannotOpen, [&] { return korveld::codeOf(korveld::checkMark(FileName)); });
}

int16_t ADDHEADER(const char* FileName, const uint8_t* KeyName, const uint8_t* SubKey, const uint8_t* FileCRC,
                  int16_t KeyValue) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (KeyName == nullptr || SubKey == nullptr || FileCRC == nullptr) {
            return kUnsuitable;
        }
        // The fixed-size copies read exactly kKeyNameSize and kFileCrcSize bytes and do not stop
        // at a zero byte. The caller must supply full-length arrays, padded if the name is
        // shorter; a plain short C string would be read past its end.
        std::uint8_t name[korveld::kKeyNameSize];
        std::uint8_t marks[korveld::kFileCrcSize];
        std::memcpy(name, KeyName, sizeof name);
        std::memcpy(marks, FileCRC, sizeof marks);
        return korveld::codeOf(
            korveld::addHeader(FileName, name, *SubKey, marks, static_cast<std::uint16_t>(KeyValue)));
    });
}

int16_t REMOVEHEADER(const char* FileName) {
    return guarded(kUnsuitable, [&] { return korveld::codeOf(korveld::removeHeader(FileName)); });
}

int16_t GETFILEKEY(const char* FileName, char* KeyName) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (KeyName == nullptr) {
            return kUnsuitable;
        }
        // The name is read into a local buffer with one spare byte for the terminator, and the
        // caller's buffer is written only on Done. The copy takes length + 1 bytes so that the
        // terminator goes along, which means the caller needs room for up to kKeyNameSize + 1
        // bytes.
        char name[korveld::kKeyNameSize + 1];
        std::size_t length = 0;
        const korveld::Result r = korveld::readKeyName(FileName, name, length);
        if (r == korveld::Result::Done) {
            std::memcpy(KeyName, name, length + 1);
        }
        return korveld::codeOf(r);
    });
}

int16_t GET_FILE_KEY_VALUE(const char* FileName, int16_t* KeyValue) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (KeyValue == nullptr) {
            return kUnsuitable;
        }
        // The word is unsigned inside the library and signed in the C interface. The cast keeps
        // the bits: 0x9ABC reaches the caller as -25924, and ADDHEADER or ENCRYPTION_BY_WORD casts
        // it back to 0x9ABC. On failure *KeyValue keeps its old content.
        std::uint16_t word = 0;
        const korveld::Result r = korveld::readKeyValue(FileName, word);
        if (r == korveld::Result::Done) {
            *KeyValue = static_cast<std::int16_t>(word);
        }
        return korveld::codeOf(r);
    });
}

int16_t GET_FILE_SUBKEY(const char* FileName, uint8_t* SubKey) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (SubKey == nullptr) {
            return kUnsuitable;
        }
        // The caller's byte is handed on directly, with no local copy in between as in
        // GET_FILE_KEY_VALUE.
        return korveld::codeOf(korveld::readSubKey(FileName, *SubKey));
    });
}

// A null key gives 0, and there is no separate error code, so a caller that must tell the two
// apart has to check the pointer itself.
int16_t CONVERT_TO_WORD(const char* Key) {
    if (Key == nullptr) {
        return 0;
    }
    return static_cast<std::int16_t>(korveld::keyWordOf(std::string_view(Key)));
}

// Works on the caller's buffer in place and reports nothing: with any null pointer it returns and
// leaves the buffer as it was. The size is a 16-bit count, so one call covers at most 65535 bytes.
void ENCRYPT_DECRYPT(uint8_t* Buff, const uint16_t* BuffSize, const int16_t* Key, const uint8_t* Level) {
    if (Buff == nullptr || BuffSize == nullptr || Key == nullptr || Level == nullptr) {
        return;
    }
    korveld::transformChunks(Buff, *BuffSize, static_cast<std::uint16_t>(*Key), *Level);
}

int16_t ENCRYPTION_BY_WORD(const char* FileName, int16_t Key, const uint8_t* EncLevel) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (EncLevel == nullptr) {
            return kUnsuitable;
        }
        return korveld::codeOf(korveld::encryptFileByWord(FileName, static_cast<std::uint16_t>(Key), *EncLevel));
    });
}

int16_t ENCRYPTION(const char* FileName, const char* Encryption_Key, const uint8_t* EncLevel) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(FileName)) {
            return kCannotOpen;
        }
        if (Encryption_Key == nullptr || EncLevel == nullptr) {
            return kUnsuitable;
        }
        // The key text is reduced by the same function as in CONVERT_TO_WORD, so this call matches
        // CONVERT_TO_WORD followed by ENCRYPTION_BY_WORD with the same level.
        const std::uint16_t word = korveld::keyWordOf(std::string_view(Encryption_Key));
        return korveld::codeOf(korveld::encryptFileByWord(FileName, word, *EncLevel));
    });
}

int16_t BF_ENCRYPTION(const char* lpFileName, const char* lpKey, uint8_t cEncLevel, int16_t bPleaseEncrypt) {
    return guarded(kUnsuitable, [&] {
        if (emptyPath(lpFileName)) {
            return kCannotOpen;
        }
        if (lpKey == nullptr) {
            return kUnsuitable;
        }
        // Measured only up to one byte past the longest key text, so an
        // unterminated key is refused without reading far beyond it.
        const std::size_t length = ::strnlen(lpKey, korveld::kBlowfishMaxKeyText + 1);
        // Any nonzero flag, negative values included, means encrypt; only 0 decrypts.
        const auto direction = bPleaseEncrypt != 0 ? korveld::Direction::Encrypt : korveld::Direction::Decrypt;
        return korveld::codeOf(
            korveld::blowfishFilePass(lpFileName, std::string_view(lpKey, length), cEncLevel, direction));
    });
}

int16_t CALCULATE_CRC(const char* FileName, uint8_t* CRC) {
    return guarded(kCannotOpen, [&] {
        if (emptyPath(FileName) || CRC == nullptr) {
            return kCannotOpen;
        }
        korveld::CheckValue value;
        const korveld::Result r = korveld::checkValueOf(FileName, value);
        if (r == korveld::Result::Done) {
            // CRC must have room for four bytes, written only on Done: the sum with its low byte
            // first, then the xor value, then a zero. A sum of 0x1234 with xor value 0x56 gives 34
            // 12 56 00.
            CRC[0] = static_cast<std::uint8_t>(value.sum & 0xFFU);
            CRC[1] = static_cast<std::uint8_t>(value.sum >> 8);
            CRC[2] = value.xorValue;
            CRC[3] = 0;
        }
        return korveld::codeOf(r);
    });
}

// Size and offset are passed on still signed, without a range check here. With no result to
// return, a null buffer is simply ignored; DEC_DFILE follows the same pattern.
void ENC_DFILE(uint8_t* Buff, int16_t BuffSize, int16_t Offs) {
    if (Buff != nullptr) {
        korveld::encodePositional(Buff, BuffSize, Offs);
    }
}

void DEC_DFILE(uint8_t* Buff, int16_t BuffSize, int16_t Offs) {
    if (Buff != nullptr) {
        korveld::decodePositional(Buff, BuffSize, Offs);
    }
}

int16_t WEP(int16_t /*nParameter*/) { return 1; }

}  // extern "C"
