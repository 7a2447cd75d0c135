#pragma once
// The files the driver serves: 100 slots, each holding the system file
// number of one open and the key it was opened with.
//
// Locking: find() is lock-free and may run on any thread, since every read,
// write, seek and close of the mount asks it before the driver mutex is
// taken. allocate(), assign() and release(), and keyOf(), require the caller
// to hold the driver mutex; it is the table's one lock. A slot's number is
// published after its key, so a finder never sees a half-filled slot.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/CommunicationArea.h"

namespace driver {

class ServedFileTable {
public:
    static constexpr std::size_t kSlotCount = 100;

    ServedFileTable() = default;
    ServedFileTable(const ServedFileTable&) = delete;
    ServedFileTable& operator=(const ServedFileTable&) = delete;
    ~ServedFileTable();

    // FindSlot: the first slot holding this number (never one for 0).
    [[nodiscard]] std::optional<std::size_t> find(std::uint32_t systemFileNumber) const noexcept;
    // AllocateSlot: the first free slot; nothing when all are taken.
    [[nodiscard]] std::optional<std::size_t> allocate() const noexcept;
    // Fills a slot that allocate() answered. Number 0 marks a free slot and
    // must not be assigned.
    void assign(std::size_t slot, std::uint32_t systemFileNumber, const KeyCopy& key) noexcept;
    // ReleaseSlot: frees the slot and wipes its key copy.
    void release(std::size_t slot) noexcept;
    [[nodiscard]] const KeyCopy& keyOf(std::size_t slot) const noexcept { return m_slots[slot].key; }
    [[nodiscard]] std::size_t servedCount() const noexcept;

private:
    std::optional<std::size_t> scan(std::uint32_t systemFileNumber) const noexcept;

    struct Slot {
        std::atomic<std::uint32_t> systemFileNumber{0};
        KeyCopy key{};
    };
    std::array<Slot, kSlotCount> m_slots;
};

}  // namespace driver
