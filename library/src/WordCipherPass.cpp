/*
 * Runs the word cipher over whole files by handing its mask to the chunk passes as their work. One
 * entry works in place; the other two shift the contents past the header in the same pass. As the
 * mask is an XOR, encrypting and decrypting differ only in the direction of the move. A handle is
 * closed on success.
 */
#include "library/src/WordCipherPass.h"

#include "library/src/ChunkPass.h"
#include "library/src/FileHandle.h"
#include "library/src/HeaderFile.h"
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

namespace {

// The word mask of `keyWord` at `level` as a pass's work: each byte gets the
// mask of its own file offset.
ChunkWork wordMask(std::uint16_t keyWord, std::uint8_t level) {
    // Rotated once per pass and captured by value, so the returned work does not refer to this
    // function's parameters.
    const std::uint16_t rotatedKey = rotatedKeyOf(keyWord, level);
    return [rotatedKey](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
        applyWordMask(data, count, offset, rotatedKey);
    };
}

}  // namespace

Result encryptFileByWord(FileHandle& file, std::uint16_t keyWord, std::uint8_t level) {
    const std::uint64_t size = file.size();
    WorkBuffer buffer(chunkFor(size));
    if (!buffer) {
        return Result::NoBuffer;
    }
    if (!workChunksInPlace(file, size, buffer, wordMask(keyWord, level))) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

Result encryptFileByWordAddingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                     const std::array<std::uint8_t, kHeaderSize>& header,
                                     const std::atomic<bool>* stopFlag) {
    // The same object serves the pass and the check after it, which is how a stop comes back as
    // Stopped.
    PassStop stop(stopFlag);
    return moveUpAddingHeader(file, header, wordMask(keyWord, level), &stop);
}

Result decryptFileByWordRemovingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                       const std::atomic<bool>* stopFlag) {
    PassStop stop(stopFlag);
    // The header is dropped unread, so the caller must already have the key word and level.
    return moveDownRemovingHeader(file, wordMask(keyWord, level), &stop);
}

}  // namespace korveld
