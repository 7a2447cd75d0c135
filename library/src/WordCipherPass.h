#pragma once
// The in-place file pass of the word cipher. Each byte gets the mask of its
// own file offset, so the file afterwards equals one buffer transform of its
// whole contents, and the length never changes.
//
// On Unsuitable the file is transformed from its start up to the failing
// 10240-byte block; the rest is as before. CannotOpen and NoBuffer leave the
// file untouched.
//
// Offsets, lengths and block counts are 64-bit: a file of any length is
// worked whole, however many 10240-byte blocks it has.

#include "library/src/HeaderFormat.h"
#include "library/src/Result.h"

#include <array>
#include <atomic>

#include <cstdint>

namespace korveld {

class FileHandle;

Result encryptFileByWord(const char* path, std::uint16_t keyWord, std::uint8_t level);
// The same for a file already open for update.
Result encryptFileByWord(FileHandle& file, std::uint16_t keyWord, std::uint8_t level);

// The pass and the header step in one go, each byte read and written once:
// the same bytes as the pass and then ADDHEADER with `header` (an empty file
// is refused, Unsuitable, as ADDHEADER refuses it), or as REMOVEHEADER (a
// file of more than 40 bytes) and then the pass. A failure part-way leaves
// the file partly worked, as either step would. With `stop`, the pass looks
// at the flag before each chunk and, once it is set, ends there with
// Stopped, the file partly worked as after a failure.
Result encryptFileByWordAddingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                     const std::array<std::uint8_t, kHeaderSize>& header,
                                     const std::atomic<bool>* stop = nullptr);
Result decryptFileByWordRemovingHeader(FileHandle& file, std::uint16_t keyWord, std::uint8_t level,
                                       const std::atomic<bool>* stop = nullptr);

}  // namespace korveld
