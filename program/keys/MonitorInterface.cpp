#include "program/keys/MonitorInterface.h"

#include "platform/MonitorAreaFormat.h"

namespace keys {

namespace area = platform::monitor_area;

std::uint8_t* MonitorInterface::dataArea(std::uint16_t bx) {
    platform::RegisterRecord regs;
    regs.ax = area::kRequestAx;
    regs.bx = bx;
    if (!m_link.callTgd(regs) || regs.ax != area::kAnswerAx) return nullptr;
    return m_link.mapRealPtr(regs.es, regs.di);
}

bool MonitorInterface::queryTgd(bool& privileged, std::uint16_t& keyWord, std::uint8_t& group) {
    const std::uint8_t* data = dataArea(0);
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
    const bool answered = queryTgd(fields.tgdPrivileged, fields.tgdKeyWord, fields.tgdGroup);
    if (refreshPresence) fields.tgdPresent = answered;
}

bool MonitorInterface::raiseTgdPrivilege() {
    std::uint8_t* data = dataArea(kRaisePrivilegeBx);
    if (!data) return false;
    m_savedFlags = data[area::kFlagsOffset];
    data[area::kFlagsOffset] = static_cast<std::uint8_t>(*m_savedFlags | area::kPrivilegeBit);
    return true;
}

bool MonitorInterface::restoreTgdPrivilege() {
    std::uint8_t* data = dataArea(0);
    if (!data) return false;
    if (m_savedFlags) {
        data[area::kFlagsOffset] = *m_savedFlags;
        m_savedFlags.reset();
    }
    return true;
}

}  // namespace keys
