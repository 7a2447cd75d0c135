#pragma once
// The communication area: the one 4096-byte block that tells the driver its
// key, the key name of new headers, the designated application and the rules
// that mark where new files are encrypted. It comes from the resident monitor
// at start-up or from a program through the control service.
//
// Not thread-safe: the driver replaces and reads it under its mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace driver {

inline constexpr std::size_t kAreaSize = 4096;
inline constexpr std::size_t kAreaMarkOffset = 0;
inline constexpr std::size_t kAreaKeyOffset = 8;
inline constexpr std::size_t kAreaKeySize = 16;
inline constexpr std::size_t kAreaKeyNameOffset = 24;
inline constexpr std::size_t kKeyNameSize = 16;
inline constexpr std::size_t kMonitorLevelOffset = 39;
inline constexpr std::size_t kAppOptionsOffset = 40;
inline constexpr std::size_t kAppSumOffset = 41;
inline constexpr std::size_t kAppXorOffset = 43;
inline constexpr std::size_t kAppNameOffset = 44;
inline constexpr std::size_t kAppNameMaxSize = 200;
inline constexpr std::string_view kMonitorKeyPrefix = "@TGD";

inline constexpr std::uint8_t kAppOptionNoShell = 0x02;

inline constexpr std::uint8_t kRuleEndMark = 0xFF;
inline constexpr std::uint8_t kRuleEncrypt = 0x01;
inline constexpr std::uint8_t kRuleMatchNamePart = 0x02;
inline constexpr std::uint8_t kRuleAttrForDriver = 0x20;

// Which form the rule entries take is fixed for the whole run by whether the
// monitor answered at start-up, whatever the source of an area.
enum class AreaForm : std::uint8_t {
    Library,  // RuleFlags, RulePattern; AreaKey holds a key text
    Monitor,  // RuleFlags, RuleAttr, RulePattern; AreaKey holds the rotated key word
};

struct RuleEntry {
    std::uint8_t flags = 0;
    std::string_view pattern;
};

using KeyCopy = std::array<std::uint8_t, kAreaKeySize>;
using KeyName = std::array<std::uint8_t, kKeyNameSize>;

class CommunicationArea {
public:
    // Placeholder contents under which no file is served: the designated
    // application mode is on with a name that no program and no path
    // component can begin with (it contains the path separator).
    CommunicationArea();
    // The area holds the key text: wiped when it goes.
    ~CommunicationArea();
    CommunicationArea(const CommunicationArea&) = default;
    CommunicationArea& operator=(const CommunicationArea&) = default;

    enum class LoadOutcome : std::uint8_t {
        Accepted,           // the service goes on
        MonitorPrivileged,  // copied, but the monitor's privilege bit was set
        WrongMark,          // copied, but the block is not marked "RwTk3.00"
    };

    // Copies and validates a block: the steps of a load after the service
    // went off. `monitorPrivileged` is the monitor's privilege bit at this
    // moment; it counts only in monitor form.
    [[nodiscard]] LoadOutcome load(std::span<const std::uint8_t, kAreaSize> source, AreaForm form,
                                   bool monitorPrivileged);

    [[nodiscard]] std::span<const std::uint8_t, kAreaSize> bytes() const { return m_bytes; }
    [[nodiscard]] std::uint8_t level() const { return m_level; }
    [[nodiscard]] const KeyName& templateKeyName() const { return m_templateKeyName; }
    [[nodiscard]] KeyCopy areaKey() const;
    [[nodiscard]] std::uint8_t appOptions() const { return m_bytes[kAppOptionsOffset]; }
    [[nodiscard]] std::uint16_t appSum() const;
    [[nodiscard]] std::uint8_t appXor() const { return m_bytes[kAppXorOffset]; }
    // Up to its zero byte, at most 200 bytes.
    [[nodiscard]] std::string_view appName() const;
    // Where the rule list begins: after AppName's zero, or at 244 without one.
    [[nodiscard]] std::size_t ruleListOffset() const;

    // Calls f(RuleEntry) for each entry in order, up to the end mark. An
    // entry that does not end within the area ends the list.
    template <typename F>
    void forEachRule(AreaForm form, F&& f) const
    {
        std::size_t pos = ruleListOffset();
        RuleEntry entry;
        std::size_t next = 0;
        while (parseEntry(pos, form, entry, next)) {
            f(entry);
            pos = next;
        }
    }

private:
    bool parseEntry(std::size_t pos, AreaForm form, RuleEntry& entry, std::size_t& next) const;
    void compactRules();

    std::array<std::uint8_t, kAreaSize> m_bytes{};
    KeyName m_templateKeyName{};
    std::uint8_t m_level = 0;
};

}  // namespace driver
