#include "library/src/WordCipherPass.h"

#include "library/src/FileHandle.h"
#include "library/src/WordCipher.h"
#include "library/src/WorkBuffer.h"

#include <algorithm>

namespace korveld {

Result encryptFileByWord(const char* path, std::uint16_t keyWord, std::uint8_t level)
{
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        return Result::CannotOpen;
    }
    const auto size = file->size();
    if (!size) {
        return Result::Unsuitable;
    }
    WorkBuffer buffer(kChunkSize);
    if (!buffer) {
        return Result::NoBuffer;
    }
    const std::uint16_t rotatedKey = rotatedKeyOf(keyWord, level);
    for (std::uint64_t offset = 0; offset < *size;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(*size - offset, kChunkSize));
        const std::size_t got = file->readAt(buffer.data(), count, offset);
        // A short read still has its whole blocks worked, as a pass block by
        // block would have done before it reached the failing one.
        const std::size_t worked = got == count ? count : got / kWorkBlockSize * kWorkBlockSize;
        applyWordMask(buffer.data(), worked, offset, rotatedKey);
        if (!file->writeAt(buffer.data(), worked, offset) || worked != count) {
            return Result::Unsuitable;
        }
        offset += count;
    }
    return file->close() ? Result::Done : Result::Unsuitable;
}

}  // namespace korveld
