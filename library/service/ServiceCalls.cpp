// The four exports through which any program finds, switches and configures
// the on-the-fly service of a running kl386. Each runs inside the library's
// one guard: no exception crosses into the caller.

#include "library/include/korveld.h"

#include "library/abi/Guard.h"
#include "library/service/ServiceClient.h"
#include "platform/linux/ControlChannel.h"

namespace {

using korveld::abi::guarded;
using korveld::abi::guardedVoid;

korveld::service::ServiceClient client() {
    return korveld::service::ServiceClient(platform::linux_backing::defaultControlPath());
}

}  // namespace

extern "C" {

uint16_t IS_TSR_ON(void) {
    return guarded<uint16_t>(0, [] {
        const platform::RegisterRecord answer = client().status();
        return static_cast<uint16_t>(answer.ax == korveld::service::kServicePresent ? answer.cx : 0);
    });
}

uint16_t IS_TSR_ACTIVE(void) {
    // Not checked for presence: without a service DL is what was sent, 0.
    return guarded<uint16_t>(0, [] { return static_cast<uint16_t>(client().status().dl()); });
}

void SET_TSR_ONOFF(int16_t Mode) {
    guardedVoid([Mode] { client().switchService(Mode == 1); });
}

int16_t SET_POINTER_TO_REALMODE(const uint8_t* Buff, uint32_t BuffSize) {
    if (Buff == nullptr) return 1;
    return guarded<int16_t>(1, [Buff, BuffSize]() -> int16_t {
        // The copy holds the key text: it is wiped on every way out, a
        // failed send included; nothing stays allocated once it is sent.
        struct WipedArea {
            korveld::service::Area bytes{};
            ~WipedArea() { platform::wipeMemory(bytes.data(), bytes.size()); }
        } area;
        if (korveld::service::copySettingsBlock(Buff, BuffSize, area.bytes) != korveld::service::CopyResult::Copied) {
            return 1;
        }
        client().setArea(area.bytes);
        // Handed over, whether a service took it or not.
        return 0;
    });
}

}  // extern "C"
