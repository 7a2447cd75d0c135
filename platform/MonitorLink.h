#pragma once
// The two primitives through which the program and the driver reach the
// resident security monitor Tollgard. The monitor used to live in real-mode
// memory below Windows and was reached by a far call through the INT 21h
// vector; here a backing stands in for that call and for the memory behind it
// (see platform/linux/MonitorAreaFile.h). Everything above these two calls —
// the query, the privilege raise and restore, the driver's look at the
// communication area — is written against this interface only.

#include <cstdint>

#include "platform/RegisterRecord.h"

namespace platform {

class MonitorLink {
public:
    virtual ~MonitorLink() = default;

    // Makes one call into the monitor with the registers in `regs` and leaves
    // in `regs` what the monitor answered. Returns true when the call was made
    // (answered or not: an absent monitor leaves AX as it was); false when
    // the call itself failed, and then `regs` is unchanged.
    virtual bool callTgd(RegisterRecord& regs) = 0;

    // A pointer to the memory at segment:offset of the monitor's real-mode
    // world, readable and writable up to the end of that 64 KiB segment
    // (offset 0xFFFF). Writes are seen by every other reader of the monitor.
    // nullptr when the mapping fails (no monitor, or an address outside the
    // memory the monitor answered with). The pointer stays valid until the
    // next callTgd on this link or the link's destruction.
    virtual std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) = 0;
};

}  // namespace platform
