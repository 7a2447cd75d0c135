/*
 * Sums and XORs the bytes at both ends of a file, reading at most two portions. A local pair
 * gathers the running values, so the caller's value is set only after each read has come back
 * whole.
 */
#include "library/src/CheckValue.h"

#include "library/src/FileHandle.h"
#include "library/src/WorkBuffer.h"

namespace korveld {

void accumulate(const std::uint8_t* data, std::size_t count, CheckValue& value) {
    std::uint16_t sum = value.sum;
    std::uint8_t x = value.xorValue;
    for (std::size_t i = 0; i < count; ++i) {
        sum = static_cast<std::uint16_t>(sum + data[i]);
        x = static_cast<std::uint8_t>(x ^ data[i]);
    }
    value.sum = sum;
    value.xorValue = x;
}

Result checkValueOf(const char* path, CheckValue& value) {
    auto file = FileHandle::open(path, Access::Read);
    if (!file) {
        return Result::CannotOpen;
    }
    const std::uint64_t size = file->size();
    if (size == 0) {
        return Result::CannotOpen;
    }
    WorkBuffer buffer(kCheckPortionSize + 1);
    if (!buffer) {
        return Result::CannotOpen;
    }
    struct Portion {
        std::uint64_t offset;
        std::size_t count;
    };
    // At 5000 bytes the second portion starts at 904, so bytes 904 to 4095 count twice. Below 4096
    // bytes the subtraction wraps, which does no harm because the branch below then leaves that
    // entry unused.
    Portion portions[2] = {{0, kCheckPortionSize}, {size - kCheckPortionSize, kCheckPortionSize}};
    std::size_t portionCount = 2;
    if (size <= kCheckPortionSize) {
        portions[0].count = static_cast<std::size_t>(size);
        portionCount = 1;
    }
    CheckValue running;
    for (std::size_t i = 0; i < portionCount; ++i) {
        if (file->readAt(buffer.data(), portions[i].count, portions[i].offset) != portions[i].count) {
            return Result::CannotOpen;
        }
        accumulate(buffer.data(), portions[i].count, running);
    }
    value = running;
    return Result::Done;
}

}  // namespace korveld
