#pragma once
// The files the driver serves: slots, each holding the system file number of
// one open and the key it was opened with.
//
// Size: the old platform's 100 slots are far too few for Linux programs (a
// build or a test suite holds hundreds of files open), and a full table must
// never make an encrypted file be served as stored. The table therefore grows
// in segments, each twice the size of the one before, up to a limit given at
// construction (by default more than a process may hold descriptors, so that
// the file system below runs out first). Segments are never given back while
// the table lives: a finder may be scanning one.
//
// Locking: find() is lock-free and may run on any thread, since every read,
// write, seek and close of the mount asks it before the driver mutex is
// taken; it scans only the segments made so far, so a table that never held
// more than the first segment's files costs what the old one did.
// allocate(), assign() and release(), and keyOf(), require the caller to hold
// the driver mutex; it is the table's one lock. A slot's number is published
// after its key, and a segment after its slots are zeroed, so a finder never
// sees a half-filled slot.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/CommunicationArea.h"

namespace driver {

class ServedFileTable {
public:
    // Slots in the first segment; the old platform's whole table.
    static constexpr std::size_t kFirstSegmentSlots = 128;
    // Enough segments for more than a million files.
    static constexpr std::size_t kMaxSegments = 14;
    static constexpr std::size_t kDefaultLimit = kFirstSegmentSlots * ((std::size_t{1} << kMaxSegments) - 1);

    // `limit`: the most files served at once (at least 1, at most
    // kDefaultLimit).
    explicit ServedFileTable(std::size_t limit = kDefaultLimit);
    ServedFileTable(const ServedFileTable&) = delete;
    ServedFileTable& operator=(const ServedFileTable&) = delete;
    ~ServedFileTable();

    // FindSlot: the first slot holding this number (never one for 0).
    [[nodiscard]] std::optional<std::size_t> find(std::uint32_t systemFileNumber) const noexcept;
    // AllocateSlot: the first free slot, growing the table when every slot
    // made so far is taken; nothing when the limit is reached (or memory for
    // a new segment is not to be had). The slot stays free until assign():
    // the caller holds the driver mutex throughout, so no one else takes it.
    [[nodiscard]] std::optional<std::size_t> allocate() noexcept;
    // Fills a slot that allocate() answered. Number 0 marks a free slot and
    // must not be assigned.
    void assign(std::size_t slot, std::uint32_t systemFileNumber, const KeyCopy& key) noexcept;
    // ReleaseSlot: frees the slot and wipes its key copy.
    void release(std::size_t slot) noexcept;
    [[nodiscard]] const KeyCopy& keyOf(std::size_t slot) const noexcept { return slotAt(slot).key; }
    [[nodiscard]] std::size_t servedCount() const noexcept;
    [[nodiscard]] std::size_t limit() const noexcept { return m_limit; }

private:
    struct Slot {
        std::atomic<std::uint32_t> systemFileNumber{0};
        KeyCopy key{};
    };

    static std::size_t segmentSize(std::size_t segment) noexcept { return kFirstSegmentSlots << segment; }
    static std::size_t segmentStart(std::size_t segment) noexcept
    {
        return kFirstSegmentSlots * ((std::size_t{1} << segment) - 1);
    }
    // The slots of segment s below the limit.
    std::size_t slotsIn(std::size_t segment) const noexcept
    {
        return std::min(segmentSize(segment), m_limit - segmentStart(segment));
    }
    std::optional<std::size_t> scan(std::uint32_t systemFileNumber) const noexcept;
    Slot& slotAt(std::size_t slot) const noexcept;

    const std::size_t m_limit;
    // Segment s holds the slots from segmentStart(s), segmentSize(s) of them
    // (the last one cut to the limit). Written under the driver mutex,
    // read by finders.
    std::array<std::atomic<Slot*>, kMaxSegments> m_segments{};
    std::atomic<std::size_t> m_segmentCount{0};
};

}  // namespace driver
