#include "library/src/ChunkPass.h"

#include "library/src/HeaderFormat.h"

#include <algorithm>

namespace korveld {

namespace {

std::size_t chunkAt(std::uint64_t offset, std::uint64_t end) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kChunkSize));
}

// What of a chunk may be worked and written: all of it when it was read
// whole, else its whole blocks.
std::size_t workable(std::size_t got, std::size_t count) {
    return got == count ? count : got / kWorkBlockSize * kWorkBlockSize;
}

bool stopNow(PassStop* stop) { return stop != nullptr && stop->now(); }

}  // namespace

bool workChunksInPlace(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const ChunkWork& work,
                       PassStop* stop) {
    for (std::uint64_t offset = 0; offset < end;) {
        if (stopNow(stop)) {
            return false;
        }
        const std::size_t count = chunkAt(offset, end);
        const std::size_t worked = workable(file.readAt(buffer.data(), count, offset), count);
        work(buffer.data(), worked, offset);
        if (!file.writeAt(buffer.data(), worked, offset) || worked != count) {
            return false;
        }
        offset += count;
    }
    return true;
}

bool workChunksMovingUp(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const ChunkWork& work,
                        PassStop* stop) {
    for (std::uint64_t chunks = (end + kChunkSize - 1) / kChunkSize; chunks > 0; --chunks) {
        if (stopNow(stop)) {
            return false;
        }
        const std::uint64_t offset = (chunks - 1) * kChunkSize;
        const std::size_t count = chunkAt(offset, end);
        if (file.readAt(buffer.data(), count, offset) != count) {
            return false;
        }
        work(buffer.data(), count, offset);
        if (!file.writeAt(buffer.data(), count, offset + kHeaderSize)) {
            return false;
        }
    }
    return true;
}

bool workChunksMovingDown(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const ChunkWork& work,
                          PassStop* stop) {
    for (std::uint64_t offset = 0; offset < end;) {
        if (stopNow(stop)) {
            return false;
        }
        const std::size_t count = chunkAt(offset, end);
        if (file.readAt(buffer.data(), count, offset + kHeaderSize) != count) {
            return false;
        }
        work(buffer.data(), count, offset);
        if (!file.writeAt(buffer.data(), count, offset)) {
            return false;
        }
        offset += count;
    }
    return true;
}

}  // namespace korveld
