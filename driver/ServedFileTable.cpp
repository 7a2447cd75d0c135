#include "driver/ServedFileTable.h"

#include "platform/Secret.h"

namespace driver {

ServedFileTable::~ServedFileTable()
{
    for (Slot& slot : m_slots) platform::wipeMemory(slot.key.data(), slot.key.size());
}

std::optional<std::size_t> ServedFileTable::find(std::uint32_t systemFileNumber) const noexcept
{
    if (systemFileNumber == 0) return std::nullopt;
    return scan(systemFileNumber);
}

std::optional<std::size_t> ServedFileTable::scan(std::uint32_t systemFileNumber) const noexcept
{
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (m_slots[i].systemFileNumber.load(std::memory_order_acquire) == systemFileNumber) return i;
    return std::nullopt;
}

std::optional<std::size_t> ServedFileTable::allocate() const noexcept { return scan(0); }

void ServedFileTable::assign(std::size_t slot, std::uint32_t systemFileNumber, const KeyCopy& key) noexcept
{
    m_slots[slot].key = key;
    m_slots[slot].systemFileNumber.store(systemFileNumber, std::memory_order_release);
}

void ServedFileTable::release(std::size_t slot) noexcept
{
    m_slots[slot].systemFileNumber.store(0, std::memory_order_release);
    platform::wipeMemory(m_slots[slot].key.data(), m_slots[slot].key.size());
}

std::size_t ServedFileTable::servedCount() const noexcept
{
    std::size_t count = 0;
    for (const Slot& slot : m_slots)
        if (slot.systemFileNumber.load(std::memory_order_acquire) != 0) ++count;
    return count;
}

}  // namespace driver
