#pragma once
// The work buffer of a file operation, allocated per call and released on
// every return.
//
// The operations read and write several 10240-byte file blocks per system
// call: each block still gets exactly the bytes it would get on its own (see
// ChunkPass.h for what a failure leaves).

#include "library/src/HeaderFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace korveld {

// File blocks per chunk: close to the 1 MiB at which plain reads and writes
// of the page cache reach full speed.
inline constexpr std::size_t kChunkBlocks = 100;
inline constexpr std::size_t kChunkSize = kChunkBlocks * kWorkBlockSize;

// The chunk a pass over `bytes` of a file needs: smaller files get a buffer
// of their own size, not a whole chunk.
inline std::size_t chunkFor(std::uint64_t bytes) {
    return bytes < kChunkSize ? static_cast<std::size_t>(bytes) : kChunkSize;
}

class WorkBuffer {
public:
    explicit WorkBuffer(std::size_t size) : m_bytes(new (std::nothrow) std::uint8_t[size]), m_size(size) {}
    explicit operator bool() const { return m_bytes != nullptr; }
    std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size;
};

}  // namespace korveld
