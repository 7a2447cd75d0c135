#pragma once
// The library's side of the driver's control service: the status, switch and
// set-area requests, sent over the control channel of the running kl386
// (setting KL386_CONTROL). Without a service, a request goes unanswered: the
// registers come back as they were sent.

#include "library/service/SettingsBlock.h"
#include "platform/RegisterRecord.h"

#include <cstdint>
#include <string>

namespace korveld::service {

inline constexpr std::uint16_t kStatusRequest = 0xB199;
inline constexpr std::uint16_t kSetAreaRequest = 0xB19B;
inline constexpr std::uint16_t kSwitchRequest = 0xB19C;
inline constexpr std::uint16_t kServicePresent = 0x3355;
// The segment named in SI of a set-area request. The block itself travels
// with the request; the driver reads it at SI:DI = kBlockSegment:0.
inline constexpr std::uint16_t kBlockSegment = 0x9000;

class ServiceClient {
public:
    explicit ServiceClient(std::string channelPath) : m_path(std::move(channelPath)) {}

    // The answer registers of the service, or the request's own registers
    // when no service answered it.
    platform::RegisterRecord status();
    void switchService(bool on);
    void setArea(const Area& area);

private:
    platform::RegisterRecord send(const platform::RegisterRecord& registers, const Area* area);

    std::string m_path;
};

}  // namespace korveld::service
