/*
 * Maps system file numbers to key copies in slots spread over segments that are added as needed. A
 * slot goes from allocate through assign to release, and number 0 marks it free, so one scan
 * serves both to find a file and to find room. Lock-free scans depend on the order of the stores:
 * contents first, then the number or segment count that makes them visible.
 */
#include "driver/ServedFileTable.h"

#include <algorithm>
#include <bit>
#include <new>

#include "platform/Secret.h"

namespace driver {

// At least one slot keeps the first segment from being empty; the upper bound is what kMaxSegments
// can hold.
ServedFileTable::ServedFileTable(std::size_t limit) : m_limit(std::clamp<std::size_t>(limit, 1, kDefaultLimit)) {}

// Keys are wiped before their memory goes back to the heap. No other thread may still be using the
// table.
ServedFileTable::~ServedFileTable() {
    const std::size_t segments = m_segmentCount.load(std::memory_order_acquire);
    for (std::size_t s = 0; s < segments; ++s) {
        Slot* slots = m_segments[s].load(std::memory_order_acquire);
        for (std::size_t i = 0; i < slotsIn(s); ++i) platform::wipeMemory(slots[i].key.data(), slots[i].key.size());
        delete[] slots;
    }
}

ServedFileTable::Slot& ServedFileTable::slotAt(std::size_t slot) const noexcept {
    // Segment starts are 0, 128, 384 and so on. Slot 383 gives 383 / 128 + 1 = 3, bit width 2,
    // hence segment 1 at index 255; slot 384 gives 4, width 3, hence segment 2 at index 0. The
    // slot must lie in a segment already made.
    const auto segment = static_cast<std::size_t>(std::bit_width(slot / kFirstSegmentSlots + 1) - 1);
    return m_segments[segment].load(std::memory_order_acquire)[slot - segmentStart(segment)];
}

std::optional<std::size_t> ServedFileTable::find(std::uint32_t systemFileNumber) const noexcept {
    // Scanning for 0 would answer a free slot as if it were a served file.
    if (systemFileNumber == 0) return std::nullopt;
    return scan(systemFileNumber);
}

std::optional<std::size_t> ServedFileTable::scan(std::uint32_t systemFileNumber) const noexcept {
    // Pairs with the release store in allocate: each segment below this count already has its
    // pointer set.
    const std::size_t segments = m_segmentCount.load(std::memory_order_acquire);
    for (std::size_t s = 0; s < segments; ++s) {
        const Slot* slots = m_segments[s].load(std::memory_order_acquire);
        const std::size_t start = segmentStart(s);
        const std::size_t count = slotsIn(s);
        for (std::size_t i = 0; i < count; ++i)
            if (slots[i].systemFileNumber.load(std::memory_order_acquire) == systemFileNumber) return start + i;
    }
    return std::nullopt;
}

std::optional<std::size_t> ServedFileTable::allocate() noexcept {
    if (std::optional<std::size_t> free = scan(0)) return free;
    const std::size_t segments = m_segmentCount.load(std::memory_order_relaxed);
    // Tested before slotsIn, whose subtraction would wrap beyond the limit. With a limit of 200
    // the segments hold 128 and 72 slots, and the next start, 384, ends the growth.
    if (segments == kMaxSegments || segmentStart(segments) >= m_limit) return std::nullopt;
    // Value-initialised: every number 0, every key zero.
    Slot* slots = new (std::nothrow) Slot[slotsIn(segments)];
    if (!slots) return std::nullopt;
    m_segments[segments].store(slots, std::memory_order_release);
    // The count goes last; raised earlier, it could lead a finder to a null segment pointer.
    m_segmentCount.store(segments + 1, std::memory_order_release);
    return segmentStart(segments);
}

void ServedFileTable::assign(std::size_t slot, std::uint32_t systemFileNumber, const KeyCopy& key) noexcept {
    Slot& entry = slotAt(slot);
    entry.key = key;
    entry.systemFileNumber.store(systemFileNumber, std::memory_order_release);
}

void ServedFileTable::release(std::size_t slot) noexcept {
    Slot& entry = slotAt(slot);
    // The number is cleared before the key is wiped, so a new search stops matching the slot
    // before its key disappears.
    entry.systemFileNumber.store(0, std::memory_order_release);
    platform::wipeMemory(entry.key.data(), entry.key.size());
}

// Counts afresh on each call; slots taken or freed during the scan may or may not be included.
std::size_t ServedFileTable::servedCount() const noexcept {
    std::size_t count = 0;
    const std::size_t segments = m_segmentCount.load(std::memory_order_acquire);
    for (std::size_t s = 0; s < segments; ++s) {
        const Slot* slots = m_segments[s].load(std::memory_order_acquire);
        const std::size_t size = slotsIn(s);
        for (std::size_t i = 0; i < size; ++i)
            if (slots[i].systemFileNumber.load(std::memory_order_acquire) != 0) ++count;
    }
    return count;
}

}  // namespace driver
