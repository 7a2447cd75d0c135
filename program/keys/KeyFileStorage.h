#pragma once
// The file operations the key book needs, behind one small interface so that
// a test can make any step fail. The POSIX backing is
// keys::PosixKeyFileStorage (linux/PosixKeyFileStorage.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace keys {

enum class RewriteMode {
    KeepTail,  // bytes of the old file past the new head stay as they were
    Truncate,  // the file ends with the new head
};

// Held from lockForChange until it goes: while it lives no other writer of
// the key book reads, changes or writes it.
class ChangeLock {
public:
    virtual ~ChangeLock() = default;
};

class KeyFileStorage {
public:
    virtual ~KeyFileStorage() = default;

    // Takes the key book's change lock for the whole read-change-write of one
    // change, waiting a bounded time for another writer to finish; nullptr
    // when it cannot be had (the file is missing, or another writer holds it
    // too long). rewrite() under this lock does not take it again. The
    // default serves backings that have no other writers.
    virtual std::unique_ptr<ChangeLock> lockForChange(const std::string& path) {
        (void)path;
        return std::make_unique<ChangeLock>();
    }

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
