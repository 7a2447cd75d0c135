/*
 * Works the 40-byte header on disk: classifies it, puts it on, takes it off and reads single
 * fields. The path versions open a handle, for update only where contents change, and pass it to
 * the twin that does the work. Adding and removing run through the two move functions, which apply
 * a caller's work to the bytes as they shift; moveOnly makes that work empty. Both get their
 * buffer before touching the file and close the handle on success, so a handle that came back with
 * Done is spent. The field readers go by fixed offsets and check no magic.
 */
#include "library/src/HeaderFile.h"

#include "library/src/FileHandle.h"
#include "library/src/WorkBuffer.h"

#include <cstring>

namespace korveld {

MarkResult checkMark(const char* path) {
    const auto file = FileHandle::open(path, Access::Read);
    if (!file) {
        return MarkResult::CannotOpen;
    }
    return checkMark(*file);
}

MarkResult checkMark(const FileHandle& file) {
    std::uint8_t magic[kMagicSize];
    const std::size_t got = file.readAt(magic, sizeof magic, 0);
    // Only a read of no bytes at all counts as NothingRead. A file of 1 to 7 bytes goes on to
    // markOf, which finds it too short for a magic, and ends as NotMarked.
    if (got == 0) {
        return MarkResult::NothingRead;
    }
    switch (markOf(magic, got)) {
        case Mark::WordCipher:
            return MarkResult::WordCipher;
        case Mark::Blowfish:
            return MarkResult::Blowfish;
        case Mark::None:
            break;
    }
    return MarkResult::NotMarked;
}

Result addHeader(const char* path, const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
                 const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord) {
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        return Result::CannotOpen;
    }
    return addHeader(*file, keyName, subKey, fileCrc, keyWord);
}

namespace {

// The bytes as they are: the header steps on their own.
void moveOnly(std::uint8_t*, std::size_t, std::uint64_t) {}

// A pass tells only that it did not finish; the stop object separates a requested stop from a
// failed read or write. Without one, the answer is Unsuitable.
Result passEnd(const PassStop* stop) { return stop != nullptr && stop->stopped() ? Result::Stopped : Result::Unsuitable; }

}  // namespace

Result moveUpAddingHeader(FileHandle& file, const std::array<std::uint8_t, kHeaderSize>& header,
                          const ChunkWork& work, PassStop* stop) {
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
    // reserveTo also answers true where the file system cannot reserve, so a write in here may
    // still meet a full disk and leave the file partly moved.
    if (!workChunksMovingUp(file, size, buffer, work, stop)) {
        return passEnd(stop);
    }
    // The header goes in last. Until the pass is through, offsets 0 to 39 belong to the old
    // contents, and an earlier write would destroy bytes not yet moved.
    if (!file.writeAt(header.data(), header.size(), 0)) {
        return Result::Unsuitable;
    }
    // A delayed write error can surface at the close, so Done has to wait for it.
    return file.close() ? Result::Done : Result::Unsuitable;
}

Result moveDownRemovingHeader(FileHandle& file, const ChunkWork& work, PassStop* stop) {
    const std::uint64_t size = file.size();
    // Exactly 40 bytes are refused too, so at least one byte of contents remains and the
    // subtraction below cannot wrap.
    if (size <= kHeaderSize) {
        return Result::Unsuitable;
    }
    const std::uint64_t body = size - kHeaderSize;
    WorkBuffer buffer(chunkFor(body));
    if (!buffer) {
        return Result::NoBuffer;
    }
    if (!workChunksMovingDown(file, body, buffer, work, stop)) {
        return passEnd(stop);
    }
    // The cut comes after the pass because the last 40 bytes are still to be moved until then.
    // With 1000 bytes, 40 to 999 land at 0 to 959, and the stale tail from 960 on is dropped here.
    if (!file.resize(body)) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

Result addHeader(FileHandle& file, const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
                 const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord) {
    return moveUpAddingHeader(file, buildHeader(keyName, subKey, fileCrc, keyWord), moveOnly);
}

Result removeHeader(const char* path) {
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        return Result::CannotOpen;
    }
    return removeHeader(*file);
}

Result removeHeader(FileHandle& file) { return moveDownRemovingHeader(file, moveOnly); }

Result readKeyName(const char* path, char (&keyName)[kKeyNameSize + 1], std::size_t& length) {
    auto file = FileHandle::open(path, Access::Read);
    if (!file) {
        return Result::CannotOpen;
    }
    return readKeyName(*file, keyName, length);
}

Result readKeyName(const FileHandle& file, char (&keyName)[kKeyNameSize + 1], std::size_t& length) {
    char field[kKeyNameSize];
    const std::size_t got = file.readAt(field, sizeof field, kKeyNameOffset);
    if (got == 0) {
        return Result::Unsuitable;
    }
    // Line semantics: a line feed ends the field and is kept.
    const char* lineFeed = static_cast<const char*>(std::memchr(field, '\n', got));
    // The field "AB", line feed, "CD" keeps 3 bytes. Without a line feed all bytes read are kept,
    // at most 16, so the closing zero lands at index 16 at the latest.
    const std::size_t kept = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - field) + 1 : got;
    std::memcpy(keyName, field, kept);
    keyName[kept] = '\0';
    length = kept;
    return Result::Done;
}

Result readKeyValue(const char* path, std::uint16_t& keyWord) {
    auto file = FileHandle::open(path, Access::Read);
    if (!file) {
        return Result::CannotOpen;
    }
    return readKeyValue(*file, keyWord);
}

Result readKeyValue(const FileHandle& file, std::uint16_t& keyWord) {
    std::uint8_t field[2];
    if (file.readAt(field, sizeof field, kKeyValueOffset) != sizeof field) {
        return Result::Unsuitable;
    }
    // Bytes 0x34 0x12 give 0x1234.
    keyWord = static_cast<std::uint16_t>(field[0] | field[1] << 8);
    return Result::Done;
}

Result readSubKey(const char* path, std::uint8_t& subKey) {
    auto file = FileHandle::open(path, Access::Read);
    if (!file) {
        return Result::CannotOpen;
    }
    return readSubKey(*file, subKey);
}

Result readSubKey(const FileHandle& file, std::uint8_t& subKey) {
    std::uint8_t field = 0;
    // The byte is read into a local first, so subKey keeps its old value when the file is too
    // short.
    if (file.readAt(&field, 1, kSubKeyOffset) != 1) {
        return Result::Unsuitable;
    }
    subKey = field;
    return Result::Done;
}

}  // namespace korveld
