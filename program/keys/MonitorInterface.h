#pragma once
// The program's side of the resident security monitor: the query of the
// user's key word, group and privilege, and the raise and restore of the
// privilege bit that bracket every key-file read. Written against
// platform::MonitorLink only.

#include <cstdint>
#include <optional>

#include "platform/MonitorLink.h"

namespace keys {

// The program-wide monitor fields, held by the main window once it exists.
struct MonitorFields {
    bool tgdPresent = false;
    bool tgdPrivileged = false;
    std::uint16_t tgdKeyWord = 0;
    std::uint8_t tgdGroup = 0;
};

class MonitorInterface {
public:
    // BX of the request made before the privilege bit is raised: a fixed
    // value of the monitor's protocol ("TG"), the same in every such request.
    static constexpr std::uint16_t kRaisePrivilegeBx = 0x5447;

    explicit MonitorInterface(platform::MonitorLink& link) : m_link(link) {}

    // Asks the monitor for the current user's data. True when it answered and
    // its data area could be read: `privileged` is the privilege bit,
    // `keyWord` the user's key word, `group` 0 for a privileged user and
    // otherwise the group byte, or 15 when the group-valid bit is clear.
    // False otherwise: group 0, not privileged, key word unchanged. A monitor
    // that answers but whose data area cannot be mapped counts as absent: its
    // data area is never used then.
    bool queryTgd(bool& privileged, std::uint16_t& keyWord, std::uint8_t& group);

    // The same query, stored into `fields`; tgdPresent is set from the answer
    // only when `refreshPresence` (start-up), not at later activations.
    void refresh(MonitorFields& fields, bool refreshPresence);

    // Saves the flag byte and sets the privilege bit. True when the monitor
    // answered and the byte was saved; false and nothing changed otherwise.
    bool raiseTgdPrivilege();

    // Puts back the flag byte saved by the last raise. True when the monitor
    // answered. A restore without a saved byte (the raise failed, or this is a
    // second restore) answers but writes nothing: writing a stale byte would
    // clear or set the privilege of whoever is logged on now.
    bool restoreTgdPrivilege();

private:
    // The monitor's data area as the call answered it; `at` nullptr when the
    // monitor did not answer or its area cannot be read.
    struct DataArea {
        const std::uint8_t* at = nullptr;
        std::uint16_t segment = 0;
        std::uint16_t offset = 0;
    };
    DataArea dataArea(std::uint16_t bx);
    bool storeFlags(const DataArea& data, std::uint8_t flags);

    platform::MonitorLink& m_link;
    std::optional<std::uint8_t> m_savedFlags;
};

}  // namespace keys
