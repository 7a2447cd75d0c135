#pragma once
// The header operations on files: classify, add, remove, and read single
// fields. Each opens the file by its path, works it and closes it within the
// call; each has a twin for a file already open.
//
// A failure while contents are being moved leaves the file partly moved;
// callers keep a backup copy and restore it on any result other than Done.

#include "library/src/ChunkPass.h"
#include "library/src/HeaderFormat.h"
#include "library/src/Result.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace korveld {

MarkResult checkMark(const char* path);
// The same for a file already open.
MarkResult checkMark(const FileHandle& file);

// Moves the contents 40 bytes up and writes the header in front. An empty
// file is refused and stays empty.
Result addHeader(const char* path, const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
                 const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord);
Result addHeader(FileHandle& file, const std::uint8_t (&keyName)[kKeyNameSize], std::uint8_t subKey,
                 const std::uint8_t (&fileCrc)[kFileCrcSize], std::uint16_t keyWord);

// Removes the first 40 bytes of any file longer than 40 bytes, without
// looking at them.
Result removeHeader(const char* path);
Result removeHeader(FileHandle& file);

// The two steps with a pass's work done on the bytes as they move, each byte
// read once and written once (workChunksMovingUp and workChunksMovingDown):
// the contents moved 40 bytes up and `header` written in front, or the first
// 40 bytes dropped. The same refusals as addHeader and removeHeader; with
// `stop`, Stopped when the pass was stopped part-way (the file then partly
// moved, as after a failure).
Result moveUpAddingHeader(FileHandle& file, const std::array<std::uint8_t, kHeaderSize>& header,
                          const ChunkWork& work, PassStop* stop = nullptr);
Result moveDownRemovingHeader(FileHandle& file, const ChunkWork& work, PassStop* stop = nullptr);

// Up to 16 bytes from offset 8, stopping after a line feed, then a zero byte:
// keyName needs 17 bytes; length is the count of bytes read (zero bytes
// among them count like any other). Unsuitable when not one byte is there.
Result readKeyName(const char* path, char (&keyName)[kKeyNameSize + 1], std::size_t& length);
Result readKeyName(const FileHandle& file, char (&keyName)[kKeyNameSize + 1], std::size_t& length);
// The key word at offset 28, low byte first; the output is written only
// when both bytes are there.
Result readKeyValue(const char* path, std::uint16_t& keyWord);
Result readKeyValue(const FileHandle& file, std::uint16_t& keyWord);
// The level byte at offset 24.
Result readSubKey(const char* path, std::uint8_t& subKey);
Result readSubKey(const FileHandle& file, std::uint8_t& subKey);

}  // namespace korveld
