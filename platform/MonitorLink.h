#pragma once
// The two primitives through which the program and the driver reach the
// resident security monitor Tollgard. The monitor used to live in real-mode
// memory below Windows and was reached by a far call through the INT 21h
// vector; here a backing stands in for that call and for the memory behind it
// (see platform/linux/MonitorAreaFile.h). Everything above these two calls —
// the query, the privilege raise and restore, the driver's look at the
// communication area — is written against this interface only.

#include <cstdint>
#include <cstring>
#include <span>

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
    // world, readable up to the end of that 64 KiB segment (offset 0xFFFF),
    // as it stands at this call: a backing may hand out a copy read afresh at
    // each call rather than the live memory, so a caller maps again for
    // every use and changes the memory through storeReal only. nullptr when
    // the mapping fails (no monitor, an address outside the memory the
    // monitor answered with, or memory that is no longer all there). The
    // pointer stays valid until the next call on this link or its
    // destruction.
    virtual std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) = 0;

    // Writes `bytes` at segment:offset, where every other reader of the
    // monitor sees them. False, nothing written, when mapRealPtr would fail
    // there or the bytes would pass the end of the segment. This default
    // serves backings whose mapRealPtr hands out the live memory.
    virtual bool storeReal(std::uint16_t segment, std::uint16_t offset, std::span<const std::uint8_t> bytes) {
        if (offset + bytes.size() > 0x10000U) return false;
        std::uint8_t* at = mapRealPtr(segment, offset);
        if (at == nullptr) return false;
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return true;
    }
};

}  // namespace platform
