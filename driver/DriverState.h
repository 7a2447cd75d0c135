#pragma once
// The state flags that every part of the driver reads and changes. They share
// one byte; each change is one indivisible read-modify-write, because served
// requests (under the driver mutex) and the control service (without it)
// change them at the same time.

#include <atomic>
#include <cstdint>

namespace driver {

enum class StateFlag : std::uint8_t {
    Active = 0x01,          // new opens are examined
    AppVerified = 0x02,     // the designated application passed its check value
    InRootShell = 0x04,     // the program behind the current INT 21h is a machine's top-level shell
    MonitorPresent = 0x40,  // the resident monitor answered at start-up; never cleared
};

class StateFlags {
public:
    [[nodiscard]] bool test(StateFlag flag) const noexcept
    {
        return (m_bits.load(std::memory_order_acquire) & bit(flag)) != 0;
    }
    void set(StateFlag flag) noexcept { m_bits.fetch_or(bit(flag), std::memory_order_acq_rel); }
    void clear(StateFlag flag) noexcept
    {
        m_bits.fetch_and(static_cast<std::uint8_t>(~bit(flag)), std::memory_order_acq_rel);
    }
    void assign(StateFlag flag, bool on) noexcept { on ? set(flag) : clear(flag); }
    [[nodiscard]] std::uint8_t byte() const noexcept { return m_bits.load(std::memory_order_acquire); }

private:
    static constexpr std::uint8_t bit(StateFlag flag) noexcept { return static_cast<std::uint8_t>(flag); }

    std::atomic<std::uint8_t> m_bits{0};
};

}  // namespace driver
