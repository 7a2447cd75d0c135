#include "program/core/ContentHash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/Secret.h"
#include "platform/linux/UniqueFd.h"

#include <array>

namespace core {

struct ContentHash::State {
    XXH3_state_t xxh;
};

ContentHash::ContentHash() : m_state(std::make_unique<State>()) { XXH3_64bits_reset(&m_state->xxh); }

ContentHash::~ContentHash() = default;

void ContentHash::add(const void* data, std::size_t size) { XXH3_64bits_update(&m_state->xxh, data, size); }

std::uint64_t ContentHash::value() const { return XXH3_64bits_digest(&m_state->xxh); }

FileDigest digestOfFile(int fd) {
    FileDigest digest;
    ContentHash hash;
    std::array<unsigned char, 1u << 16> buffer;
    for (;;) {
        const auto got = platform::linux_backing::readFullAt(fd, buffer.data(), buffer.size(), digest.size);
        if (!got.ok()) {
            platform::wipeMemory(buffer.data(), buffer.size());
            return FileDigest{};
        }
        hash.add(buffer.data(), got.bytes);
        digest.size += got.bytes;
        if (got.bytes < buffer.size()) break;
    }
    // The backup of a file being encrypted is plain text.
    platform::wipeMemory(buffer.data(), buffer.size());
    digest.ok = true;
    digest.hash = hash.value();
    return digest;
}

}  // namespace core
