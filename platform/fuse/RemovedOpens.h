#pragma once
// Files removed while open. libfuse renames such a file to a hidden name
// (".fuse_hidden...") and removes that name once it counts the node's last
// open gone. Its count and its mark of the node as hidden are taken at
// different moments of the removal, under no lock that the release of the
// last open also takes: when that release falls between them, libfuse sees
// neither a hidden node at the release nor an open one after the rename,
// and the hidden file stays in SOURCE for good.
//
// So the mount counts the opens of each stored file itself, and hears of
// every rename to a hidden name (HiddenRename); under one lock, whichever
// of the two comes last, the hiding or the last close, removes the hidden
// name. libfuse's own removal then finds the name gone (ENOENT), which it
// ignores. Internal to the binding.

#include "platform/fuse/SourceFileVersion.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::fuse_backing {

class RemovedOpens {
public:
    using FileId = SourceFileId;

    void opened(const FileId& file) {
        std::lock_guard lock(m_mutex);
        ++m_files[file].opens;
    }

    // An open of `file` has ended: the hidden name to remove now, when that
    // was its last open and the file was hidden while open.
    [[nodiscard]] std::optional<std::string> closed(const FileId& file) {
        std::lock_guard lock(m_mutex);
        const auto found = m_files.find(file);
        if (found == m_files.end()) return std::nullopt;
        if (--found->second.opens > 0) return std::nullopt;
        std::optional<std::string> hidden = std::move(found->second.hidden);
        m_files.erase(found);
        return hidden;
    }

    // libfuse has renamed `file` to the hidden `name` (SOURCE-relative) as
    // it was removed: true when no open of it is left, and the caller
    // removes the name now; otherwise the last close will.
    [[nodiscard]] bool hidden(const FileId& file, const std::string& name) {
        std::lock_guard lock(m_mutex);
        const auto found = m_files.find(file);
        if (found == m_files.end()) return true;
        found->second.hidden = name;
        return false;
    }

    // A rename by a program of something at `from` (SOURCE-relative): a
    // hidden file given another name is kept, as its owner asked.
    void renamedAway(const std::string& from) {
        std::lock_guard lock(m_mutex);
        for (auto& [file, entry] : m_files)
            if (entry.hidden && (*entry.hidden == from || entry.hidden->rfind(from + "/", 0) == 0))
                entry.hidden.reset();
    }

private:
    struct Entry {
        unsigned opens = 0;
        std::optional<std::string> hidden;
    };
    std::mutex m_mutex;
    std::unordered_map<FileId, Entry, FileId::Hash> m_files;
};

}  // namespace platform::fuse_backing
