#pragma once
// Key-file storage on POSIX files.
//
// A rewrite never writes into the live file: it writes a temporary file of
// mode 0600 in the same directory (the new head, then, for KeepTail, the old
// file's bytes past it), fsyncs it, renames it over the key file and fsyncs
// the directory. A failure at any step removes the temporary file and leaves
// the key file as it was. While it works it holds an exclusive lock (flock)
// on the old file, and gives up when another writer holds one: writers deny
// other writers, as the key book always did. A key file whose mode has no
// write permission is read-only, also for root. A key file reached through a
// symbolic link is replaced where it really lies, and the link stays. Only
// regular files are read or written.
//
// lockForChange takes the same flock for the whole of one change, read
// included, waiting for another writer (kLockWaitMilliseconds unless the
// storage was made with another wait): a change read
// outside the lock would write back a book without the other writer's
// change. Since each change renames a new file into place, a lock taken on a
// file that was replaced meanwhile is dropped and taken again on the new
// one.

#include "program/keys/KeyFileStorage.h"

namespace keys {

class PosixKeyFileStorage final : public KeyFileStorage {
public:
    static constexpr int kLockWaitMilliseconds = 10000;

    PosixKeyFileStorage() = default;
    // Waits up to `lockWaitMilliseconds` for another writer's lock.
    explicit PosixKeyFileStorage(int lockWaitMilliseconds) : m_lockWaitMilliseconds(lockWaitMilliseconds) {}

    std::unique_ptr<ChangeLock> lockForChange(const std::string& path) override;
    std::optional<std::size_t> readHead(const std::string& path, std::span<std::uint8_t> buffer) override;
    [[nodiscard]] bool rewrite(const std::string& path, std::span<const std::uint8_t> head,
                               RewriteMode mode) override;
    [[nodiscard]] bool create(const std::string& path, std::span<const std::uint8_t> contents) override;

    // The errno of the last failing step, 0 after a success.
    int lastError() const { return m_lastError; }

    // The storage of the running process, for callers that inject none.
    static PosixKeyFileStorage& instance();

    // The warning for a key file that other users may read or write (any
    // group or other permission bit), saying how to fix it; empty when the
    // file is private or cannot be looked at. The key book is only as secret
    // as its file: its key word, and so every key, falls out of it at once.
    static std::string openToOthersWarning(const std::string& path);

private:
    friend class PosixChangeLock;
    int m_lastError = 0;
    int m_lockWaitMilliseconds = kLockWaitMilliseconds;
    // The file this storage holds the change lock of, while it does.
    bool m_lockHeld = false;
    unsigned long long m_lockedDevice = 0;
    unsigned long long m_lockedInode = 0;
};

}  // namespace keys
