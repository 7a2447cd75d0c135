/*
 * Keeps a private copy of the settings block and reads its fields straight from the bytes. A load
 * copies the block, in monitor form turns the key word back, then checks the mark, takes the key
 * name for new headers and shrinks the rule list. The texts given out by appName and parseEntry
 * are views into the block, so they hold only until the next load or the end of the object.
 */
#include "driver/CommunicationArea.h"

#include <algorithm>
#include <cstring>

#include "library/src/HeaderFormat.h"
#include "library/src/WordCipher.h"
#include "platform/Secret.h"

namespace driver {

namespace {
constexpr std::string_view kPlaceholderAppName = "\\";
}

CommunicationArea::CommunicationArea() {
    m_bytes[kAppOptionsOffset] = 1;
    std::memcpy(m_bytes.data() + kAppNameOffset, kPlaceholderAppName.data(), kPlaceholderAppName.size());
    m_bytes[kAppNameOffset + kPlaceholderAppName.size()] = 0;
    // The rule list starts right after the name's zero, so the end mark here makes it empty: name
    // at 44, zero at 45, mark at 46.
    m_bytes[kAppNameOffset + kPlaceholderAppName.size() + 1] = kRuleEndMark;
}

CommunicationArea::~CommunicationArea() { platform::wipeMemory(m_bytes.data(), m_bytes.size()); }

CommunicationArea::LoadOutcome CommunicationArea::load(std::span<const std::uint8_t, kAreaSize> source, AreaForm form,
                                                       bool monitorPrivileged) {
    std::copy(source.begin(), source.end(), m_bytes.begin());
    if (form == AreaForm::Monitor) {
        // The bytes are already the new ones here, but the level and the template key name still
        // come from the earlier load.
        if (monitorPrivileged) return LoadOutcome::MonitorPrivileged;
        m_level = 0;
        if (std::memcmp(m_bytes.data() + kAreaKeyNameOffset, kMonitorKeyPrefix.data(), kMonitorKeyPrefix.size()) == 0) {
            m_level = m_bytes[kMonitorLevelOffset];
            // The level sits in the last byte of the key name (24 + 15 = 39). It is zeroed before
            // the name is copied below, so the template name carries no level.
            m_bytes[kMonitorLevelOffset] = 0;
            const auto word = static_cast<std::uint16_t>(m_bytes[kAreaKeyOffset] | (m_bytes[kAreaKeyOffset + 1] << 8));
            // The word arrives rotated right by the level: 0x8001 at level 1 becomes 0x0003.
            const std::uint16_t rotated = korveld::rotateLeft16(word, m_level % 16U);
            m_bytes[kAreaKeyOffset] = static_cast<std::uint8_t>(rotated & 0xFF);
            m_bytes[kAreaKeyOffset + 1] = static_cast<std::uint8_t>(rotated >> 8);
        }
    }
    if (std::memcmp(m_bytes.data() + kAreaMarkOffset, korveld::kWordCipherMagic.data(), korveld::kMagicSize) != 0)
        return LoadOutcome::WrongMark;
    std::copy_n(m_bytes.begin() + kAreaKeyNameOffset, kKeyNameSize, m_templateKeyName.begin());
    if (form == AreaForm::Monitor) compactRules();
    return LoadOutcome::Accepted;
}

KeyCopy CommunicationArea::areaKey() const {
    KeyCopy key;
    std::copy_n(m_bytes.begin() + kAreaKeyOffset, kAreaKeySize, key.begin());
    return key;
}

std::uint16_t CommunicationArea::appSum() const {
    return static_cast<std::uint16_t>(m_bytes[kAppSumOffset] | (m_bytes[kAppSumOffset + 1] << 8));
}

std::string_view CommunicationArea::appName() const {
    const auto* begin = reinterpret_cast<const char*>(m_bytes.data() + kAppNameOffset);
    const void* zero = std::memchr(begin, 0, kAppNameMaxSize);
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - begin) : kAppNameMaxSize;
    return {begin, length};
}

std::size_t CommunicationArea::ruleListOffset() const {
    const std::size_t length = appName().size();
    return length < kAppNameMaxSize ? kAppNameOffset + length + 1 : kAppNameOffset + kAppNameMaxSize;
}

// Reads the entry at pos and sets next to the byte after its zero. In library form, flags at 100
// and the pattern AB at 101 give next = 104; in monitor form the attribute byte makes it 105. On
// false, next is unchanged, but the flags may already be overwritten.
bool CommunicationArea::parseEntry(std::size_t pos, AreaForm form, RuleEntry& entry, std::size_t& next) const {
    if (pos >= kAreaSize || m_bytes[pos] == kRuleEndMark) return false;
    entry.flags = m_bytes[pos++];
    if (form == AreaForm::Monitor) {
        if (pos >= kAreaSize) return false;
        ++pos;  // RuleAttr
    }
    const auto* begin = reinterpret_cast<const char*>(m_bytes.data() + pos);
    const void* zero = std::memchr(begin, 0, kAreaSize - pos);
    if (!zero) return false;
    const auto length = static_cast<std::size_t>(static_cast<const char*>(zero) - begin);
    entry.pattern = {begin, length};
    next = pos + length + 1;
    return true;
}

// Keeps, in order, the monitor entries meant for the driver. The write
// position never passes the read position, so the entries move down in place.
void CommunicationArea::compactRules() {
    const std::size_t start = ruleListOffset();
    std::size_t read = start;
    std::size_t write = start;
    RuleEntry entry;
    std::size_t next = 0;
    while (parseEntry(read, AreaForm::Monitor, entry, next)) {
        if ((m_bytes[read + 1] & kRuleAttrForDriver) != 0) {
            // Source and target can overlap once an entry has been dropped, hence memmove.
            std::memmove(m_bytes.data() + write, m_bytes.data() + read, next - read);
            write += next - read;
        }
        read = next;
    }
    if (write < kAreaSize) m_bytes[write] = kRuleEndMark;
    if (write + 1 < kAreaSize) m_bytes[write + 1] = kRuleEndMark;
}

}  // namespace driver
