#include "program/keys/KeyFile.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cstring>
#include <sys/random.h>

#include "library/include/korveld.h"
#include "program/keys/linux/PosixKeyFileStorage.h"

namespace keys {

namespace {

constexpr std::size_t kChunk = 128;

// The largest key area, rounded up to whole chunks from offset 24, must fit:
// the cipher writes scratch bytes up to the end of the last chunk.
static_assert(kCheckRecordSize + (KeyFile::kReadSize - kCheckRecordSize + kChunk - 1) / kChunk * kChunk <=
              KeyFile::kBufferSize);

// The cipher's one entry point for buffers; it works whole 128-byte chunks,
// so `data` must have room up to `length` rounded up to 128.
void wordCipher(std::uint8_t* data, std::size_t length, std::uint16_t keyWord, std::uint8_t level) {
    if (length == 0) return;
    const std::uint16_t size = static_cast<std::uint16_t>(length);
    const std::int16_t key = static_cast<std::int16_t>(keyWord);
    ENCRYPT_DECRYPT(data, &size, &key, &level);
}

// A copy of the key buffer and its length, taken before a change and put
// back when the change cannot be written. Wiped when it goes.
struct BufferSnapshot {
    std::array<std::uint8_t, KeyFile::kBufferSize> bytes;
    std::int32_t keyAreaLength;
    ~BufferSnapshot() { platform::wipeMemory(bytes.data(), bytes.size()); }
};

}  // namespace

namespace {

// The length of the UTF-8 sequence that starts `text`, or 0 when it is not a
// valid one (overlong forms, surrogates and C1 controls included).
std::size_t utf8Sequence(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((at(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (at(i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF || (code >= 0x80 && code <= 0x9F))
        return 0;
    return length;
}

bool readsAsTypedText(std::string_view text) {
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        if (c < 0x20 || c == 0x7F || (c >= 'a' && c <= 'z')) return false;
        const std::size_t length = utf8Sequence(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

bool readsAsKeyRecord(std::string_view name8, std::string_view value16) {
    const std::string_view name = withoutTrailingBlanks(name8.substr(0, kNameSize));
    if (name.empty() || name.front() == '@') return false;
    return readsAsTypedText(name) && readsAsTypedText(withoutTrailingBlanks(value16.substr(0, kValueSize)));
}

std::string padded(std::string_view text, std::size_t size) {
    std::string out(text.substr(0, size));
    out.resize(size, ' ');
    return out;
}

std::uint16_t KeyFile::passwordKeyWord(std::string_view password) {
    platform::Secret upper(password);
    std::string bytes = platform::upperAscii(upper.view());
    upper.assign(bytes);
    platform::wipeMemory(bytes.data(), bytes.size());
    const auto word = static_cast<std::uint16_t>(CONVERT_TO_WORD(upper.c_str()));
    return static_cast<std::uint16_t>(word + 1);
}

KeyFile::KeyFile(std::string path, KeyMessages& messages, MonitorInterface* monitor, KeyFileStorage* storage)
    : m_path(std::move(path)),
      m_messages(messages),
      m_monitor(monitor),
      m_storage(storage ? storage : &PosixKeyFileStorage::instance()) {}

KeyFile::~KeyFile() { platform::wipeMemory(m_buffer.data(), m_buffer.size()); }

int KeyFile::recordCount() const {
    return m_keyAreaLength > 0 ? static_cast<int>(m_keyAreaLength / static_cast<std::int32_t>(kRecordSize)) : 0;
}

std::vector<std::uint8_t> KeyFile::bufferImage() const {
    const std::size_t used = kCheckRecordSize + static_cast<std::size_t>(std::max<std::int32_t>(m_keyAreaLength, 0));
    return std::vector<std::uint8_t>(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

void KeyFile::readKeysBuffer() {
    const bool bracket = m_monitorPresent && m_monitor;
    if (bracket) m_monitor->raiseTgdPrivilege();
    // Read into a scratch block first: a failed read leaves the buffer as it
    // was, and a failed read part-way must not count as a short file.
    std::array<std::uint8_t, kReadSize> scratch{};
    std::optional<std::size_t> got = m_storage->readHead(m_path, scratch);
    if (bracket) m_monitor->restoreTgdPrivilege();
    if (!got) {
        platform::wipeMemory(scratch.data(), scratch.size());
        m_messages.messageRep(m_messages.translateText("Missing Keys File !"));
        return;
    }
    std::fill(m_buffer.begin(), m_buffer.end(), std::uint8_t{0});
    std::copy_n(scratch.begin(), *got, m_buffer.begin());
    platform::wipeMemory(scratch.data(), scratch.size());
    std::int32_t length = static_cast<std::int32_t>(*got) - static_cast<std::int32_t>(kCheckRecordSize);
    if (length > 0) length -= length % static_cast<std::int32_t>(kRecordSize);
    m_keyAreaLength = length;
}

void KeyFile::cipherKeyArea(std::uint16_t keyWord) {
    // Never with a negative length: the cipher would take its low 16 bits as
    // a length of tens of kilobytes.
    if (m_keyAreaLength <= 0) return;
    wordCipher(m_buffer.data() + kCheckRecordSize, static_cast<std::size_t>(m_keyAreaLength), keyWord,
               kKeyFileLevel);
}

void KeyFile::cipherCheckRecord(std::uint8_t* block, std::uint16_t keyWord) const {
    wordCipher(block, kCheckRecordSize, keyWord, kKeyFileLevel);
}

bool KeyFile::checkRecordVerifies(std::uint16_t keyWord) {
    // The check record is worked in a scratch chunk of its own, so the key
    // area after it is never touched by the check.
    std::array<std::uint8_t, kChunk> block{};
    std::copy_n(m_buffer.begin(), kCheckRecordSize, block.begin());
    cipherCheckRecord(block.data(), keyWord);
    const bool match = std::memcmp(block.data() + kCheckMarkerOffset, kCheckMarker.data(), kCheckMarker.size()) == 0;
    platform::wipeMemory(block.data(), block.size());
    return match && m_keyAreaLength >= 0;
}

bool KeyFile::decipheredRecordsReadAsKeys() const {
    for (int k = 0; k < recordCount(); ++k) {
        const char* record =
            reinterpret_cast<const char*>(m_buffer.data() + kCheckRecordSize + static_cast<std::size_t>(k) * kRecordSize);
        if (!readsAsKeyRecord({record, kNameSize}, {record + kNameSize, kValueSize})) return false;
    }
    return true;
}

bool KeyFile::recordsReadAsKeys() {
    readKeysBuffer();
    if (m_keyAreaLength <= 0) return true;
    cipherKeyArea(m_loginKeyWord);
    const bool keys = decipheredRecordsReadAsKeys();
    cipherKeyArea(m_loginKeyWord);
    return keys;
}

int KeyFile::findRecord(std::string_view name8) const {
    if (name8.size() < kNameSize) return -1;
    for (int k = recordCount() - 1; k >= 0; --k) {
        const std::uint8_t* record = m_buffer.data() + kCheckRecordSize + static_cast<std::size_t>(k) * kRecordSize;
        if (std::memcmp(record, name8.data(), kNameSize) == 0) return k;
    }
    return -1;
}

bool KeyFile::writeBack(RewriteMode mode) {
    const std::size_t length = kCheckRecordSize + static_cast<std::size_t>(m_keyAreaLength);
    return m_storage->rewrite(m_path, std::span<const std::uint8_t>(m_buffer.data(), length), mode);
}

bool KeyFile::verifyPassword(std::string_view password) {
    m_loginKeyWord = passwordKeyWord(password);
    readKeysBuffer();
    return checkRecordVerifies(m_loginKeyWord);
}

platform::Secret KeyFile::findKey(std::string_view name) {
    readKeysBuffer();
    platform::Secret value;
    if (m_keyAreaLength <= 0) return value;
    cipherKeyArea(m_loginKeyWord);
    const int k = findRecord(name.substr(0, kNameSize));
    if (k >= 0) {
        const char* bytes = reinterpret_cast<const char*>(m_buffer.data() + kCheckRecordSize +
                                                          static_cast<std::size_t>(k) * kRecordSize + kNameSize);
        value.assign(std::string_view(bytes, ::strnlen(bytes, kValueSize)));
    }
    cipherKeyArea(m_loginKeyWord);
    return value;
}

AppendResult KeyFile::appendKey(std::string_view name, std::string_view value) {
    const std::string name8 = padded(name, kNameSize);
    // The whole read-change-write holds the lock: a book read before another
    // writer's change and written after it would lose that change.
    const std::unique_ptr<ChangeLock> lock = m_storage->lockForChange(m_path);
    if (!lock) return AppendResult::NotWritten;
    readKeysBuffer();
    // A file that has become shorter than the check record has no place for
    // a record: writing at 24 + (negative length) would land on the check
    // record. A file that no longer verifies under the login key word (it was
    // re-keyed elsewhere) would get a record it cannot read back.
    if (m_keyAreaLength < 0 || !checkRecordVerifies(m_loginKeyWord)) return AppendResult::NotWritten;

    BufferSnapshot before{m_buffer, m_keyAreaLength};
    cipherKeyArea(m_loginKeyWord);
    if (!decipheredRecordsReadAsKeys()) {
        cipherKeyArea(m_loginKeyWord);
        return AppendResult::WrongPassword;
    }
    if (findRecord(name8) >= 0) {
        cipherKeyArea(m_loginKeyWord);
        return AppendResult::AlreadyThere;
    }
    if (recordCount() >= kCapacity) {
        cipherKeyArea(m_loginKeyWord);
        return AppendResult::NotWritten;
    }
    std::uint8_t* record = m_buffer.data() + kCheckRecordSize + static_cast<std::size_t>(m_keyAreaLength);
    std::memcpy(record, name8.data(), kNameSize);
    std::memset(record + kNameSize, ' ', kValueSize);
    std::memcpy(record + kNameSize, value.data(), std::min(value.size(), kValueSize));
    m_keyAreaLength += static_cast<std::int32_t>(kRecordSize);
    cipherKeyArea(m_loginKeyWord);
    if (!writeBack(RewriteMode::KeepTail)) {
        m_buffer = before.bytes;
        m_keyAreaLength = before.keyAreaLength;
        return AppendResult::NotWritten;
    }
    return AppendResult::Added;
}

RemoveResult KeyFile::removeKey(std::string_view name8) {
    const std::unique_ptr<ChangeLock> lock = m_storage->lockForChange(m_path);
    if (!lock) return RemoveResult::NotWritten;
    readKeysBuffer();
    if (m_keyAreaLength <= 0) return RemoveResult::NotFound;
    // Under a key word the file no longer verifies with, the records read as
    // noise: nothing can be found, and nothing may be written.
    if (!checkRecordVerifies(m_loginKeyWord)) return RemoveResult::NotWritten;
    BufferSnapshot before{m_buffer, m_keyAreaLength};
    cipherKeyArea(m_loginKeyWord);
    if (!decipheredRecordsReadAsKeys()) {
        cipherKeyArea(m_loginKeyWord);
        return RemoveResult::WrongPassword;
    }
    const int k = findRecord(padded(name8, kNameSize));
    if (k < 0) {
        cipherKeyArea(m_loginKeyWord);
        return RemoveResult::NotFound;
    }
    std::uint8_t* area = m_buffer.data() + kCheckRecordSize;
    const std::size_t from = (static_cast<std::size_t>(k) + 1) * kRecordSize;
    std::memmove(area + from - kRecordSize, area + from, static_cast<std::size_t>(m_keyAreaLength) - from);
    m_keyAreaLength -= static_cast<std::int32_t>(kRecordSize);
    cipherKeyArea(m_loginKeyWord);
    if (!writeBack(RewriteMode::Truncate)) {
        m_buffer = before.bytes;
        m_keyAreaLength = before.keyAreaLength;
        return RemoveResult::NotWritten;
    }
    return RemoveResult::Removed;
}

bool KeyFile::rekeyKeyFile(std::string_view newPassword) {
    const std::unique_ptr<ChangeLock> lock = m_storage->lockForChange(m_path);
    if (!lock) return false;
    readKeysBuffer();
    // Re-keying a file that does not verify under the old key word, or whose
    // records decipher to garbage under it (the twin of the password), would
    // encipher garbage under the new one and lose the key book for good.
    if (m_keyAreaLength < 0 || !checkRecordVerifies(m_loginKeyWord)) return false;
    cipherKeyArea(m_loginKeyWord);
    const bool keys = decipheredRecordsReadAsKeys();
    cipherKeyArea(m_loginKeyWord);
    if (!keys) return false;

    BufferSnapshot before{m_buffer, m_keyAreaLength};
    const std::uint16_t oldWord = m_loginKeyWord;
    const std::uint16_t newWord = passwordKeyWord(newPassword);

    std::array<std::uint8_t, kChunk> scratch{};
    std::copy_n(m_buffer.begin(), kCheckRecordSize, scratch.begin());
    cipherCheckRecord(scratch.data(), oldWord);
    cipherKeyArea(oldWord);
    cipherCheckRecord(scratch.data(), newWord);
    cipherKeyArea(newWord);
    // Only the marker is re-enciphered; bytes 0..15 stay as they were read.
    std::copy_n(scratch.begin() + kCheckMarkerOffset, kCheckMarker.size(), m_buffer.begin() + kCheckMarkerOffset);
    platform::wipeMemory(scratch.data(), scratch.size());

    if (!writeBack(RewriteMode::KeepTail)) {
        m_buffer = before.bytes;
        m_keyAreaLength = before.keyAreaLength;
        return false;
    }
    m_loginKeyWord = newWord;
    return true;
}

std::vector<KeyRecord> KeyFile::records() {
    readKeysBuffer();
    std::vector<KeyRecord> out;
    if (m_keyAreaLength <= 0) return out;
    cipherKeyArea(m_loginKeyWord);
    for (int k = 0; k < recordCount(); ++k) {
        const char* record =
            reinterpret_cast<const char*>(m_buffer.data() + kCheckRecordSize + static_cast<std::size_t>(k) * kRecordSize);
        out.push_back(KeyRecord{std::string(record, kNameSize),
                                platform::Secret(std::string_view(record + kNameSize, kValueSize))});
    }
    cipherKeyArea(m_loginKeyWord);
    return out;
}

CreateResult createKeyFile(const std::string& path, std::string_view password, KeyFileStorage* storage) {
    KeyFileStorage& files = storage ? *storage : PosixKeyFileStorage::instance();
    std::array<std::uint8_t, kChunk> block{};
    // The first 16 bytes are not interpreted; random bytes give the cipher
    // no known plain text besides the marker.
    std::size_t filled = 0;
    while (filled < kCheckMarkerOffset) {
        ssize_t n = ::getrandom(block.data() + filled, kCheckMarkerOffset - filled, 0);
        if (n <= 0) return CreateResult::NotWritten;
        filled += static_cast<std::size_t>(n);
    }
    std::memcpy(block.data() + kCheckMarkerOffset, kCheckMarker.data(), kCheckMarker.size());
    wordCipher(block.data(), kCheckRecordSize, KeyFile::passwordKeyWord(password), 0);
    // An existing file is refused before anything is written.
    std::array<std::uint8_t, 1> probe{};
    if (files.readHead(path, probe)) return CreateResult::AlreadyExists;
    const bool written = files.create(path, std::span<const std::uint8_t>(block.data(), kCheckRecordSize));
    platform::wipeMemory(block.data(), block.size());
    if (!written) {
        if (files.readHead(path, probe)) return CreateResult::AlreadyExists;
        return CreateResult::NotWritten;
    }
    return CreateResult::Created;
}

}  // namespace keys
