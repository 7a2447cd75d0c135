/*
 * Queries the monitor and switches its privilege bit. Each operation calls the monitor anew
 * through dataArea and uses the address from that answer, so no pointer outlives a call. Reads go
 * through the mapped pointer, writes through the link by segment and offset. Raise and restore
 * share m_savedFlags and do not nest: a second raise would save a byte that already has the bit
 * set.
 */
#include "program/keys/MonitorInterface.h"

#include "platform/MonitorAreaFormat.h"

namespace keys {

namespace area = platform::monitor_area;

MonitorInterface::DataArea MonitorInterface::dataArea(std::uint16_t bx) {
    platform::RegisterRecord regs;
    regs.ax = area::kRequestAx;
    regs.bx = bx;
    if (!m_link.callTgd(regs) || regs.ax != area::kAnswerAx) return {};
    return DataArea{m_link.mapRealPtr(regs.es, regs.di), regs.es, regs.di};
}

bool MonitorInterface::storeFlags(const DataArea& data, std::uint8_t flags) {
    const std::uint8_t byte[1] = {flags};
    return m_link.storeReal(data.segment, static_cast<std::uint16_t>(data.offset + area::kFlagsOffset), byte);
}

bool MonitorInterface::queryTgd(bool& privileged, std::uint16_t& keyWord, std::uint8_t& group) {
    const std::uint8_t* data = dataArea(0).at;
    if (!data) {
        group = 0;
        privileged = false;
        return false;
    }
    keyWord = area::readWord(data + area::kKeyWordOffset);
    privileged = (data[area::kFlagsOffset] & area::kPrivilegeBit) != 0;
    if (privileged) {
        group = 0;
    } else {
        group = data[area::kGroupOffset];
        if ((data[area::kGroupValidOffset] & area::kGroupValidBit) == 0) group = 15;
    }
    return true;
}

void MonitorInterface::refresh(MonitorFields& fields, bool refreshPresence) {
    // Without an answer the group and privilege are cleared even when tgdPresent is left alone,
    // while tgdKeyWord keeps its old value.
    const bool answered = queryTgd(fields.tgdPrivileged, fields.tgdKeyWord, fields.tgdGroup);
    if (refreshPresence) fields.tgdPresent = answered;
}

bool MonitorInterface::raiseTgdPrivilege() {
    const DataArea data = dataArea(kRaisePrivilegeBx);
    if (!data.at) return false;
    const std::uint8_t saved = data.at[area::kFlagsOffset];
    if (!storeFlags(data, static_cast<std::uint8_t>(saved | area::kPrivilegeBit))) return false;
    // Saved only after the store succeeded, so a failed raise adds nothing for restore to write.
    m_savedFlags = saved;
    return true;
}

bool MonitorInterface::restoreTgdPrivilege() {
    const DataArea data = dataArea(0);
    // Leaving here keeps the saved byte, so a later restore can still put it back.
    if (!data.at) return false;
    if (m_savedFlags) {
        (void)storeFlags(data, *m_savedFlags);
        m_savedFlags.reset();
    }
    return true;
}

}  // namespace keys
