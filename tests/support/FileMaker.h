#pragma once
// Making and reading test files: whole contents, patterns, sparse files of
// any size with a few bytes written at chosen 64-bit offsets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random bytes; the same start value gives the same bytes.
Bytes patternBytes(std::size_t count, std::uint32_t randomStart);
Bytes bytesOf(const std::string& text);

// Creates or replaces the file with exactly these bytes (mode 0644).
void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

// Creates a file of `size` bytes that holds no data blocks: every byte reads
// as zero until written.
void makeSparseFile(const std::string& path, std::uint64_t size);
void writeAt(const std::string& path, std::uint64_t offset, const Bytes& bytes);
Bytes readAt(const std::string& path, std::uint64_t offset, std::size_t count);
std::uint64_t fileSize(const std::string& path);

void setMode(const std::string& path, mode_t mode);

}  // namespace testsupport
