/*
 * Carries the three service requests over the control channel. Each public method fills a register
 * record and hands it to send(), which makes one call on the channel's path. Only status() passes
 * the resulting registers on; the other two drop them, so their callers never learn whether a
 * service took the request.
 */
#include "library/service/ServiceClient.h"

#include "platform/linux/ControlChannel.h"

namespace korveld::service {

platform::RegisterRecord ServiceClient::send(const platform::RegisterRecord& registers, const Area* area) {
    platform::ControlRequest request;
    request.registers = registers;
    if (area) {
        request.hasBlock = true;
        request.block = *area;
    }
    platform::ControlAnswer answer;
    if (platform::linux_backing::callControlService(m_path, request, answer) ==
            platform::linux_backing::CallResult::Answered &&
        answer.outcome == platform::ChannelOutcome::Consumed)
        return answer.registers;
    // An unanswered status request keeps 0xB199 in AX, which differs from kServicePresent, so
    // callers can tell that no service replied.
    return registers;
}

platform::RegisterRecord ServiceClient::status() {
    platform::RegisterRecord registers;
    registers.ax = kStatusRequest;
    return send(registers, nullptr);
}

void ServiceClient::switchService(bool on) {
    platform::RegisterRecord registers;
    registers.ax = kSwitchRequest;
    registers.bx = on ? 0x00 : 0xFF;
    (void)send(registers, nullptr);
}

void ServiceClient::setArea(const Area& area) {
    platform::RegisterRecord registers;
    registers.ax = kSetAreaRequest;
    registers.si = kBlockSegment;
    registers.di = 0;
    (void)send(registers, &area);
}

}  // namespace korveld::service
