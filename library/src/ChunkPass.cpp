#include "library/src/ChunkPass.h"

#include "library/src/BlockCrew.h"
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

// Where chunk i of a pass is read from and written to, and the offset its
// work function is given.
struct ChunkPlace {
    std::uint64_t readAt;
    std::uint64_t writeAt;
    std::uint64_t offset;
    std::size_t count;
};

enum class Order : std::uint8_t { InPlace, MovingUp, MovingDown };

ChunkPlace placeOf(Order order, std::uint64_t i, std::uint64_t chunks, std::uint64_t end) {
    const std::uint64_t offset = (order == Order::MovingUp ? chunks - 1 - i : i) * kChunkSize;
    const std::size_t count = chunkAt(offset, end);
    switch (order) {
        case Order::MovingUp:
            return {offset, offset + kHeaderSize, offset, count};
        case Order::MovingDown:
            return {offset + kHeaderSize, offset, offset, count};
        case Order::InPlace:
            break;
    }
    return {offset, offset, offset, count};
}

// One loop for the three orders. While the crew works chunk i, the calling
// thread writes chunk i - 1 and then reads chunk i + 1 into the buffer that
// held it. A short read in place has its whole blocks worked and written and
// ends the pass; moving, it ends the pass with nothing of that chunk written.
bool workOverlapped(Order order, FileHandle& file, std::uint64_t end, const WorkBuffer& first,
                    const WorkBuffer& second, const ChunkWork& work, BlockCrew& crew, PassStop* stop) {
    const std::uint64_t chunks = (end + kChunkSize - 1) / kChunkSize;
    if (chunks == 0) {
        return true;
    }
    std::uint8_t* const buffers[2] = {first.data(), second.data()};
    // Reads chunk i into its buffer: the bytes that may be worked, and
    // whether the read came up short.
    auto readChunk = [&](std::uint64_t i, std::size_t& worked, bool& shortRead) {
        const ChunkPlace place = placeOf(order, i, chunks, end);
        const std::size_t got = file.readAt(buffers[i % 2], place.count, place.readAt);
        shortRead = got != place.count;
        worked = order == Order::InPlace ? workable(got, place.count) : (shortRead ? 0 : place.count);
    };

    if (stopNow(stop)) {
        return false;
    }
    std::size_t worked = 0;
    bool shortRead = false;
    readChunk(0, worked, shortRead);
    if (shortRead && order != Order::InPlace) {
        return false;
    }
    for (std::uint64_t i = 0;; ++i) {
        crew.start(work, buffers[i % 2], worked, placeOf(order, i, chunks, end).offset);
        bool failed = false;
        if (i > 0) {
            const ChunkPlace before = placeOf(order, i - 1, chunks, end);
            failed = !file.writeAt(buffers[(i - 1) % 2], before.count, before.writeAt);
        }
        bool more = !failed && !shortRead && i + 1 < chunks && !stopNow(stop);
        std::size_t nextWorked = 0;
        bool nextShort = false;
        bool shortAhead = false;  // moving, the next chunk cannot be worked
        if (more) {
            readChunk(i + 1, nextWorked, nextShort);
            if (nextShort && order != Order::InPlace) {
                shortAhead = true;
                more = false;
            }
        }
        crew.finish();
        if (failed) {
            return false;
        }
        if (!more) {
            // The last chunk this pass works: written now, and the pass is
            // done only if it was the file's last and read whole.
            const ChunkPlace place = placeOf(order, i, chunks, end);
            return file.writeAt(buffers[i % 2], worked, place.writeAt) && !shortRead && !shortAhead &&
                   i + 1 == chunks;
        }
        worked = nextWorked;
        shortRead = nextShort;
    }
}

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

bool workChunksInPlace(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const WorkBuffer& spare,
                       const ChunkWork& work, BlockCrew& crew, PassStop* stop) {
    return workOverlapped(Order::InPlace, file, end, buffer, spare, work, crew, stop);
}

bool workChunksMovingUp(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const WorkBuffer& spare,
                        const ChunkWork& work, BlockCrew& crew, PassStop* stop) {
    return workOverlapped(Order::MovingUp, file, end, buffer, spare, work, crew, stop);
}

bool workChunksMovingDown(FileHandle& file, std::uint64_t end, const WorkBuffer& buffer, const WorkBuffer& spare,
                          const ChunkWork& work, BlockCrew& crew, PassStop* stop) {
    return workOverlapped(Order::MovingDown, file, end, buffer, spare, work, crew, stop);
}

}  // namespace korveld
