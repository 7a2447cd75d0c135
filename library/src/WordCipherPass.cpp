#include "library/src/WordCipherPass.h"

#include "library/src/ChunkPass.h"
#include "library/src/FileHandle.h"
#include "library/src/WordCipher.h"
#include "library/src/WorkBuffer.h"

namespace korveld {

Result encryptFileByWord(const char* path, std::uint16_t keyWord, std::uint8_t level) {
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        return Result::CannotOpen;
    }
    return encryptFileByWord(*file, keyWord, level);
}

Result encryptFileByWord(FileHandle& file, std::uint16_t keyWord, std::uint8_t level) {
    const std::uint64_t size = file.size();
    WorkBuffer buffer(chunkFor(size));
    if (!buffer) {
        return Result::NoBuffer;
    }
    const std::uint16_t rotatedKey = rotatedKeyOf(keyWord, level);
    const ChunkWork mask = [rotatedKey](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
        applyWordMask(data, count, offset, rotatedKey);
    };
    if (!workChunksInPlace(file, size, buffer, mask)) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

Result encryptFileByWordAddingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                     const std::array<std::uint8_t, kHeaderSize>& header,
                                     const std::atomic<bool>* stopFlag) {
    const std::uint64_t size = file.size();
    if (size == 0) {
        return Result::Unsuitable;
    }
    WorkBuffer buffer(chunkFor(size));
    if (!buffer) {
        return Result::NoBuffer;
    }
    // Space for the 40 bytes is had before any byte moves, so a full disk
    // leaves the file as it was.
    if (!file.reserveTo(size + kHeaderSize)) {
        return Result::Unsuitable;
    }
    const std::uint16_t rotatedKey = rotatedKeyOf(keyWord, level);
    const ChunkWork mask = [rotatedKey](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
        applyWordMask(data, count, offset, rotatedKey);
    };
    PassStop stop(stopFlag);
    if (!workChunksMovingUp(file, size, buffer, mask, &stop)) {
        return stop.stopped() ? Result::Stopped : Result::Unsuitable;
    }
    if (!file.writeAt(header.data(), header.size(), 0)) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

Result decryptFileByWordRemovingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                       const std::atomic<bool>* stopFlag) {
    const std::uint64_t size = file.size();
    if (size <= kHeaderSize) {
        return Result::Unsuitable;
    }
    const std::uint64_t body = size - kHeaderSize;
    WorkBuffer buffer(chunkFor(body));
    if (!buffer) {
        return Result::NoBuffer;
    }
    const std::uint16_t rotatedKey = rotatedKeyOf(keyWord, level);
    const ChunkWork mask = [rotatedKey](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
        applyWordMask(data, count, offset, rotatedKey);
    };
    PassStop stop(stopFlag);
    if (!workChunksMovingDown(file, body, buffer, mask, &stop)) {
        return stop.stopped() ? Result::Stopped : Result::Unsuitable;
    }
    if (!file.resize(body)) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

}  // namespace korveld
