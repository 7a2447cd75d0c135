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

#include "program/keys/KeyFileStorage.h"

namespace keys {

class PosixKeyFileStorage final : public KeyFileStorage {
public:
    std::optional<std::size_t> readHead(const std::string& path, std::span<std::uint8_t> buffer) override;
    [[nodiscard]] bool rewrite(const std::string& path, std::span<const std::uint8_t> head,
                               RewriteMode mode) override;
    [[nodiscard]] bool create(const std::string& path, std::span<const std::uint8_t> contents) override;

    // The errno of the last failing step, 0 after a success.
    int lastError() const { return m_lastError; }

    // The storage of the running process, for callers that inject none.
    static PosixKeyFileStorage& instance();

private:
    int m_lastError = 0;
};

}  // namespace keys
