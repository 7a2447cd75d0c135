#pragma once
// The check of a backup's contents in the records of changes under way:
// XXH3, 64 bits, over the bytes in file order, with the length kept beside it.
//
// Why not a cryptographic hash: the records are private to their user (mode
// 0600 in a 0700 directory) and the backups are the user's own files, so
// whoever could forge a matching backup could change the user's files
// directly. The check guards against accidents (a backup truncated, edited or
// replaced after the record was written), and XXH3 runs at memory speed, so
// hashing every backup as it is written costs nothing measurable beside the
// copy itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace core {

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    void add(const void* data, std::size_t size);
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};


}  // namespace core
