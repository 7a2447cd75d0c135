#pragma once
// The file operations the key book needs, behind one small interface so that
// a test can make any step fail. The POSIX backing is
// keys::PosixKeyFileStorage (linux/PosixKeyFileStorage.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace keys {

enum class RewriteMode {
    KeepTail,  // bytes of the old file past the new head stay as they were
    Truncate,  // the file ends with the new head
};

class KeyFileStorage {
public:
    virtual ~KeyFileStorage() = default;

    // Reads up to `buffer.size()` bytes from the start of the file. The count
    // read (possibly 0), or nullopt when the file cannot be opened for
    // reading. A read error part-way counts as "cannot be opened": a partial
    // key book must not be taken for the whole one.
    virtual std::optional<std::size_t> readHead(const std::string& path,
                                                std::span<std::uint8_t> buffer) = 0;

    // Replaces the start of an existing file with `head`, as one step: either
    // the whole new contents are in place when this returns true, or the file
    // is exactly as it was. False, with nothing changed, also when the file
    // does not exist, its mode has no write permission, or another writer has
    // it.
    [[nodiscard]] virtual bool rewrite(const std::string& path, std::span<const std::uint8_t> head,
                                       RewriteMode mode) = 0;

    // Creates a new file of mode 0600 holding `contents`; false, and nothing
    // created, when the file already exists or cannot be written whole.
    [[nodiscard]] virtual bool create(const std::string& path,
                                      std::span<const std::uint8_t> contents) = 0;
};

}  // namespace keys
