#pragma once
// The key file and the program-wide key buffer through which every access to
// the key book goes.
//
// File layout (no header, count or version; the number of records follows
// from the length):
//   0   16  check record, first part: not interpreted, kept on every rewrite
//  16    8  check marker "GRANTED!"
//  24+24k  8  name of key record k, blank-padded
//  32+24k 16  value of key record k, blank-padded, used as stored
// Bytes 0..23 are enciphered with the word cipher as one buffer of 24 bytes,
// the key records as one buffer starting at file offset 24, both under the
// login key word at level 0. A partial record at the end is ignored.
//
// One instance lives as long as the program. The file is never kept open:
// every operation reads its head into the key buffer first and, when it
// changes anything, replaces the file as one step before it returns, so a
// failure part-way leaves the old key book standing. Between operations the
// buffer is enciphered exactly as the file is.
//
// Errors are never raised: a missing file is reported once through
// KeyMessages::messageRep ("Missing Keys File !"); a file that cannot be
// written changes nothing and is reported through the result only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Secret.h"
#include "program/keys/KeyFileStorage.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/MonitorInterface.h"

namespace keys {

inline constexpr std::size_t kCheckRecordSize = 24;
inline constexpr std::size_t kCheckMarkerOffset = 16;
inline constexpr std::string_view kCheckMarker = "GRANTED!";
inline constexpr std::size_t kNameSize = 8;
inline constexpr std::size_t kValueSize = 16;
inline constexpr std::size_t kRecordSize = kNameSize + kValueSize;

// One key record as stored: the name blank-padded to 8 bytes, the value
// blank-padded to 16, both exactly as in the file.
struct KeyRecord {
    std::string name;
    platform::Secret value;
};

// WrongPassword: the check record verified, but the key records do not read
// as the key book writes them (see recordsReadAsKeys): nothing is written.
enum class AppendResult { Added, AlreadyThere, NotWritten, WrongPassword };
enum class RemoveResult { Removed, NotFound, NotWritten, WrongPassword };

// True when a deciphered record reads as one that the key book dialogs and
// tessaro-keys add write: a name of 1 to 8 bytes (blank-padded) that does not
// begin with "@", and a name and value of valid UTF-8 without control
// characters and without the letters a to z (both are upper-cased as typed).
bool readsAsKeyRecord(std::string_view name8, std::string_view value16);

class KeyFile {
public:
    // The key book holds 50 keys: the key book dialog offers adding until 50
    // are listed, so a read of 1224 bytes (check record and 50 records) reads
    // back every key that can be added. A file with more records shows the
    // first 50, and adding to a full book writes nothing.
    static constexpr int kCapacity = 50;
    static constexpr std::size_t kReadSize = kCheckRecordSize + kCapacity * kRecordSize;  // 1224
    // The cipher works whole 128-byte chunks from the start of each buffer:
    // 24 + the largest key area rounded up to 128 fits with room to spare.
    static constexpr std::size_t kBufferSize = 1352;

    // `monitor` may be nullptr (no monitor in this program); `storage`
    // nullptr means the process's POSIX files.
    KeyFile(std::string path, KeyMessages& messages, MonitorInterface* monitor = nullptr,
            KeyFileStorage* storage = nullptr);
    ~KeyFile();
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    // TgdPresent: when set, every read of the file is bracketed by the
    // monitor's privilege raise and restore.
    void setMonitorPresent(bool present) { m_monitorPresent = present; }
    // KeyFilePath is decided once at start-up; set it before the first login.
    void setPath(std::string path) { m_path = std::move(path); }
    const std::string& path() const { return m_path; }

    // Refreshes the key buffer and the key-area length from the file. When
    // the file cannot be opened, "Missing Keys File !" is reported and the
    // buffer keeps what it held.
    void readKeysBuffer();

    // Makes the key word of `password` the login key word (also when the
    // check fails), reads the file and tells whether its check record
    // deciphers to the check marker. False for a file shorter than 24 bytes.
    bool verifyPassword(std::string_view password);

    // The value of the last record whose 8 name bytes equal the first 8
    // characters of `name`, all 16 bytes; empty when none matches. Callers pad
    // a shorter name with blanks first (keys::padded): "ABC" alone matches no
    // record. A zero byte in the value ends the text there.
    platform::Secret findKey(std::string_view name);

    // Adds a record `name` (1..8 characters, blank-padded) with `value` (up to
    // 16 characters, blank-padded) at the end of the key book. AlreadyThere
    // when the padded name is in the book (nothing written); NotWritten when
    // the file cannot be replaced, is shorter than 24 bytes, the book is full,
    // or the file no longer verifies under the login key word.
    AppendResult appendKey(std::string_view name, std::string_view value);

    // Removes the last record named `name8` (the 8-byte stored name) and
    // shortens the file by one record. NotFound when no record has that name
    // (or the file holds none); NotWritten when the file cannot be replaced
    // or no longer verifies under the login key word.
    RemoveResult removeKey(std::string_view name8);

    // Re-enciphers the check marker and every key under the key word of
    // `newPassword`; bytes 0..15 and anything past the key area stay as they
    // were. True when the file was rewritten and the login key word is now
    // the new password's; false with nothing written and the login key word
    // unchanged otherwise (the file cannot be written, or it does not verify
    // under the current login key word, which would make the result unreadable).
    bool rekeyKeyFile(std::string_view newPassword);

    // Every key record of the key book in file order, from a fresh read.
    std::vector<KeyRecord> records();

    // The check record leaves bit 8 of the key word unchecked: two key words,
    // and so two passwords, pass it for every key book. Under the wrong one
    // of the two the key records decipher to garbage (bit j of some of
    // their bytes flipped), which would then be written back as if it were
    // the book. True when every record of a fresh read, deciphered under the
    // login key word, reads as a key record (readsAsKeyRecord); a book
    // without records reads true. Every change of the key book asks this
    // first and counts a false as a wrong password.
    bool recordsReadAsKeys();

    // Bytes read minus 24, less its remainder modulo 24 when positive;
    // negative when fewer than 24 bytes were read; 0 before the first read.
    std::int32_t keyAreaLength() const { return m_keyAreaLength; }
    int recordCount() const;
    std::uint16_t loginKeyWord() const { return m_loginKeyWord; }

    // (CONVERT_TO_WORD(upper-cased password) + 1) mod 65536; only a-z are
    // upper-cased, every other byte stays.
    static std::uint16_t passwordKeyWord(std::string_view password);

    // The first bytes of the key buffer as they stand (enciphered, as in the
    // file): check record and key area. For tests of the buffer invariant.
    std::vector<std::uint8_t> bufferImage() const;

private:
    void cipherKeyArea(std::uint16_t keyWord);
    void cipherCheckRecord(std::uint8_t* block, std::uint16_t keyWord) const;
    bool checkRecordVerifies(std::uint16_t keyWord);
    bool decipheredRecordsReadAsKeys() const;  // on the deciphered key area
    int findRecord(std::string_view name8) const;  // on the deciphered key area
    bool writeBack(RewriteMode mode);

    std::string m_path;
    KeyMessages& m_messages;
    MonitorInterface* m_monitor;
    KeyFileStorage* m_storage;
    bool m_monitorPresent = false;

    std::array<std::uint8_t, kBufferSize> m_buffer{};
    std::int32_t m_keyAreaLength = 0;
    std::uint16_t m_loginKeyWord = 0;
    static constexpr std::uint8_t kKeyFileLevel = 0;
};

enum class CreateResult { Created, AlreadyExists, NotWritten };

// Writes a first key file for `password`: 16 random bytes and the check
// marker, enciphered as the check record under the password's key word. The
// file gets mode 0600. Refuses to touch an existing file. `storage` nullptr
// means the process's POSIX files.
[[nodiscard]] CreateResult createKeyFile(const std::string& path, std::string_view password,
                                         KeyFileStorage* storage = nullptr);

// Pads `text` with blanks to `size` bytes, cutting what is longer.
std::string padded(std::string_view text, std::size_t size);

}  // namespace keys
