// The four exports through which any program finds, switches and configures
// the on-the-fly service of a running kl386. Each runs inside one guard: no
// exception crosses into the caller.

#include "library/include/korveld.h"

#include "library/service/ServiceClient.h"
#include "platform/linux/ControlChannel.h"

namespace {

korveld::service::ServiceClient client() {
    return korveld::service::ServiceClient(platform::linux_backing::defaultControlPath());
}

}  // namespace

extern "C" {

uint16_t IS_TSR_ON(void) {
    try {
        const platform::RegisterRecord answer = client().status();
        return answer.ax == korveld::service::kServicePresent ? answer.cx : 0;
    } catch (...) {
        return 0;
    }
}

uint16_t IS_TSR_ACTIVE(void) {
    try {
        // Not checked for presence: without a service DL is what was sent, 0.
        return client().status().dl();
    } catch (...) {
        return 0;
    }
}

void SET_TSR_ONOFF(int16_t Mode) {
    try {
        client().switchService(Mode == 1);
    } catch (...) {
    }
}

int16_t SET_POINTER_TO_REALMODE(const uint8_t* Buff, uint32_t BuffSize) {
    try {
        if (Buff == nullptr) return 1;
        korveld::service::Area area;
        if (korveld::service::copySettingsBlock(Buff, BuffSize, area) != korveld::service::CopyResult::Copied) {
            platform::wipeMemory(area.data(), area.size());
            return 1;
        }
        // The block travels with the request; nothing stays allocated here
        // once it is sent, and the copy holding the key text is wiped.
        client().setArea(area);
        platform::wipeMemory(area.data(), area.size());
        // Handed over, whether a service took it or not.
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
