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

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korveld {

// Transforms data[0, count) in place; count is a multiple of the file block
// size except for the file's last chunk; offset is the file offset of data[0].
using ChunkWork = std::function<void(std::uint8_t* data, std::size_t count, std::uint64_t offset)>;

// False when a read came up short or a write failed. `buffer` holds at
// least chunkFor(end) bytes.
[[nodiscard]] bool workChunksInPlace(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer,
                                     const ChunkWork& work);

}  // namespace korveld
