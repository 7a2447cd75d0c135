#pragma once
// The in-place chunk loop that both cipher passes share.
//
// The bytes [0, end) of a file are worked in chunks of kChunkSize in file
// order: each chunk is read whole, handed to the work function with its file
// offset, and written back where it came from. A short read has its whole
// 10240-byte blocks worked and written, then the pass fails; a failed write
// ends the pass at once. So after a failure the file is done from its start
// up to the failing block, which may be half written, and untouched after.

#include "library/src/FileHandle.h"
#include "library/src/WorkBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace korveld {

// Transforms data[0, count) in place; count is a multiple of the file block
// size except for the file's last chunk; offset is the file offset of data[0].
using ChunkWork = std::function<void(std::uint8_t* data, std::size_t count, std::uint64_t offset)>;

// A pass's way to be stopped part-way: asked before each chunk is read.
// Once the flag is set the pass ends there, false, with the chunks before
// worked and written and the rest as it was; stopped() then tells the stop
// from a failure. No flag: the pass is never stopped.
class PassStop {
public:
    explicit PassStop(const std::atomic<bool>* flag = nullptr) : m_flag(flag) {}
    bool now()
    {
        if (!m_stopped && m_flag != nullptr && m_flag->load(std::memory_order_relaxed)) {
            m_stopped = true;
        }
        return m_stopped;
    }
    bool stopped() const { return m_stopped; }

private:
    const std::atomic<bool>* m_flag;
    bool m_stopped = false;
};

// False when a read came up short or a write failed, or the pass was
// stopped. `buffer` holds at least chunkFor(end) bytes.
[[nodiscard]] bool workChunksInPlace(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                     const ChunkWork& work, PassStop* stop = nullptr);

// The same chunks of a body [0, end) that moves by the header's 40 bytes as
// it is worked, so that every byte is read once and written once: up (read
// at its offset, written 40 bytes further on; the chunks from the last to
// the first, so that none is overwritten before it is read) or down (read 40
// bytes on, written at its offset; the chunks in file order). The work
// function gets the body offset. False, the pass ended there, when a read
// came up short or a write failed.
[[nodiscard]] bool workChunksMovingUp(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                      const ChunkWork& work, PassStop* stop = nullptr);
[[nodiscard]] bool workChunksMovingDown(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                        const ChunkWork& work, PassStop* stop = nullptr);

class BlockCrew;

// The same three passes with each chunk worked by `crew` while the calling
// thread writes the chunk before it and reads the one after into the other
// of the two buffers (`spare` the same size as `buffer`); the calling thread
// then joins the crew. The file sees the same bytes, the chunks written in
// the same order, and the same state after a failure or a stop, as from the
// passes above. The work function must be safe to run on several file
// blocks of a chunk at once (see BlockCrew.h).
[[nodiscard]] bool workChunksInPlace(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                     const WorkBuffer& spare, const ChunkWork& work, BlockCrew& crew,
                                     PassStop* stop = nullptr);
[[nodiscard]] bool workChunksMovingUp(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                      const WorkBuffer& spare, const ChunkWork& work, BlockCrew& crew,
                                      PassStop* stop = nullptr);
[[nodiscard]] bool workChunksMovingDown(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                        const WorkBuffer& spare, const ChunkWork& work, BlockCrew& crew,
                                        PassStop* stop = nullptr);

}  // namespace korveld
