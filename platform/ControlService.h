#pragma once
// The driver's control service and program watches: what used to arrive as
// an INT 21h in a virtual machine arrives here as the caller's registers,
// with the caller's memory reachable through CallingMachine. On Linux the
// control channel's server (a Unix-domain socket) is the caller: it checks
// the peer's user id itself before it calls the service, and hands the
// 4096-byte block of a set-area request over in a ChannelMachine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/RegisterRecord.h"

namespace platform {

// The virtual machine that issued a call, and the memory the call points at.
class CallingMachine {
public:
    virtual ~CallingMachine() = default;
    // The machine that runs the desktop's programs (all Linux processes).
    [[nodiscard]] virtual bool isSystemMachine() const = 0;
    // Tells the machines apart; the driver keeps a small record per machine.
    [[nodiscard]] virtual std::uint32_t machineId() const = 0;
    // The readable bytes from segment:offset on, at most `maxLength`; empty
    // when the address cannot be read.
    [[nodiscard]] virtual std::span<const std::uint8_t> readable(std::uint16_t segment,
                                                                 std::uint16_t offset,
                                                                 std::size_t maxLength) = 0;
    // The current program's PSP segment (the DOS call 62h), nothing when the
    // machine cannot be asked.
    [[nodiscard]] virtual std::optional<std::uint16_t> currentPsp() = 0;
};

enum class ControlOutcome : std::uint8_t {
    Consumed,  // answer the caller with the registers as the service left them
    PassedOn,  // the call goes on down the chain; on Linux: answer unchanged
};

class ControlService {
public:
    virtual ~ControlService() = default;
    // One call: the control requests (AX 0xB199 status, 0xB19A switch off,
    // 0xB19B set area from SI:DI, 0xB19C switch by BL) and the program-start
    // and return-code watches (AH 0x4B, 0x4D). May run on any thread, at the
    // same time as file requests.
    [[nodiscard]] virtual ControlOutcome onInterrupt(RegisterRecord& regs,
                                                     CallingMachine& machine) = 0;
};

// The caller of the control channel: the system machine whose memory holds
// just the block carried with the request, at the linear address SI:DI of
// its registers. Any other address reads as unreadable.
class ChannelMachine final : public CallingMachine {
public:
    ChannelMachine(const RegisterRecord& regs, std::span<const std::uint8_t> block)
        : m_base(linear(regs.si, regs.di)), m_block(block) {}

    bool isSystemMachine() const override { return true; }
    std::uint32_t machineId() const override { return 1; }
    std::span<const std::uint8_t> readable(std::uint16_t segment, std::uint16_t offset,
                                           std::size_t maxLength) override
    {
        const std::uint32_t at = linear(segment, offset);
        if (at < m_base || at - m_base >= m_block.size()) return {};
        const std::size_t skip = at - m_base;
        return m_block.subspan(skip, std::min(maxLength, m_block.size() - skip));
    }
    std::optional<std::uint16_t> currentPsp() override { return std::nullopt; }

private:
    static std::uint32_t linear(std::uint16_t segment, std::uint16_t offset)
    {
        return (static_cast<std::uint32_t>(segment) << 4) + offset;
    }

    std::uint32_t m_base;
    std::span<const std::uint8_t> m_block;
};

}  // namespace platform
