#include "library/src/WordCipherPass.h"

#include "library/src/ChunkPass.h"
#include "library/src/FileHandle.h"
#include "library/src/WordCipher.h"
#include "library/src/WorkBuffer.h"

namespace korveld {

Result encryptFileByWord(const char* path, std::uint16_t keyWord, std::uint8_t level)
{
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        return Result::CannotOpen;
    }
    return encryptFileByWord(*file, keyWord, level);
}

Result encryptFileByWord(FileHandle& file, std::uint16_t keyWord, std::uint8_t level)
{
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

}  // namespace korveld
