#pragma once
// The in-place file pass of the Blowfish method, on files without a header.
//
// Encrypting pads the last partial 10240-byte block with 0x30 bytes to a
// multiple of 8 and appends one plain count byte holding the number of pad
// bytes, so the file grows by 1 to 8 bytes unless its length is a multiple
// of 10240. Decrypting undoes it and cuts the file back.
//
// Results: CannotOpen when the file can be read but not updated; Unsuitable
// when it is not an unmarked non-empty file, the key text is longer than the
// key buffer allows, the body to decrypt does not end in a valid count byte,
// or a read, write or length change failed. All checks that can be made up
// front are made before the first block is touched; a failure later stops at
// the failing block with the blocks before it transformed.
//
// Offsets, lengths and block counts are 64-bit: a file of any length is
// worked whole, however many 10240-byte blocks it has.

#include "library/src/HeaderFormat.h"
#include "library/src/Result.h"

#include <array>
#include <atomic>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korveld {

// The key buffer holds the level byte, the key text and its terminator.
inline constexpr std::size_t kBlowfishKeyBufferSize = 100;
inline constexpr std::size_t kBlowfishMaxKeyText = kBlowfishKeyBufferSize - 2;

enum class Direction : std::uint8_t { Encrypt, Decrypt };

class FileHandle;

Result blowfishFilePass(const char* path, std::string_view keyText, std::uint8_t level, Direction direction);
// The same for a file already open for update.
Result blowfishFilePass(FileHandle& file, std::string_view keyText, std::uint8_t level, Direction direction);

// The pass and the header step in one go, each byte read and written once:
// the same bytes as the encrypting pass and then ADDHEADER with `header`, or
// as REMOVEHEADER (a file of more than 40 bytes) and then the decrypting
// pass, with the same checks before anything changes. A failure part-way
// leaves the file partly worked, as either step would. With `stop`, the
// pass looks at the flag before each chunk and, once it is set, ends there
// with Stopped, the file partly worked as after a failure.
Result blowfishEncryptAddingHeader(FileHandle& file, std::string_view keyText, std::uint8_t level,
                                   const std::array<std::uint8_t, kHeaderSize>& header,
                                   const std::atomic<bool>* stop = nullptr);
Result blowfishDecryptRemovingHeader(FileHandle& file, std::string_view keyText, std::uint8_t level,
                                     const std::atomic<bool>* stop = nullptr);

// Wipes the key schedule, and the key it was made from, that the passes keep
// in the calling thread for its next file; the next pass builds it anew. A
// caller that works many files under one key calls it once its run ends.
void forgetKeySchedule() noexcept;

}  // namespace korveld
