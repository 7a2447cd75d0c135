/*
 * Feeds bytes into an XXH3 state kept behind a pointer, so xxhash.h stays out of the header;
 * value() leaves the state open for more add() calls.
 */
#include "program/core/ContentHash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>


namespace core {

struct ContentHash::State {
    XXH3_state_t xxh;
};

ContentHash::ContentHash() : m_state(std::make_unique<State>()) { XXH3_64bits_reset(&m_state->xxh); }

ContentHash::~ContentHash() = default;

void ContentHash::add(const void* data, std::size_t size) { XXH3_64bits_update(&m_state->xxh, data, size); }

std::uint64_t ContentHash::value() const { return XXH3_64bits_digest(&m_state->xxh); }

}  // namespace core
