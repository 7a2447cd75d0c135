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
// every rename to a hidden name (kl386Rename); under one lock, whichever
// of the two comes last, the hiding or the last close, removes the hidden
// name. libfuse's own removal then finds the name gone (ENOENT), which it
// ignores.
//
// An open may reach the node of a hidden file while its last release is
// under way: a process that found the file before its removal (or opens it
// again through /proc/PID/fd) sends its open, libfuse holds it until the
// removal has renamed the file, and then performs it by the hidden name.
// Such an open is counted only once it has the file open below; had the
// release removed the hidden name in between, the process would hold an
// open file without a name in SOURCE, and every request libfuse makes by
// the node's path (fstat, fchmod, futimens, fgetxattr...) would fail with
// ENOENT. So an open by a hidden name is announced before it begins
// (openingBegins) and until it is counted (openingEnds): while one is under
// way the hidden name stays, and the last of them or the last close removes
// it. Every removal is made under the lock, so that no open begins between
// the decision and the removal. Internal to the binding.

#include "platform/fuse/SourceFileVersion.h"

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::fuse_backing {

class RemovedOpens {
public:
    using FileId = SourceFileId;
    // Removes the hidden `name` (SOURCE-relative) from SOURCE when it still
    // names `file`. Called under the table's lock: it must not come back
    // to the table.
    using Remove = std::function<void(const FileId& file, const std::string& name)>;

    explicit RemovedOpens(Remove remove) : m_remove(std::move(remove)) {}

    void opened(const FileId& file) {
        std::lock_guard lock(m_mutex);
        ++m_files[file].opens;
    }

    // An open of `file` has ended. When it was the last, and the file was
    // hidden while open, its hidden name is removed now, unless an open by
    // that name is under way (the last of those removes it then).
    void closed(const FileId& file) {
        std::lock_guard lock(m_mutex);
        const auto found = m_files.find(file);
        if (found == m_files.end()) return;
        if (--found->second.opens > 0) return;
        if (found->second.hidden && m_openings.count(*found->second.hidden) != 0) {
            // libfuse has seen its node's last release: it no longer counts
            // the node as hidden (linksToHide).
            found->second.unmarked = true;
            return;
        }
        std::optional<std::string> hidden = std::move(found->second.hidden);
        m_files.erase(found);
        if (hidden) m_remove(file, *hidden);
    }

    // libfuse has renamed `file` to the hidden `name` (SOURCE-relative) as
    // it was removed: true when no open of it is left or under way, and the
    // caller removes the name now; otherwise the last close will. No open
    // by the name begins before the caller is done: libfuse holds the
    // node's opens while it hides or removes the name for a program, and at
    // its own removal after the last release, closed() has come first.
    [[nodiscard]] bool hidden(const FileId& file, const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto found = m_files.find(file);
        if (found == m_files.end()) {
            if (m_openings.count(name) == 0) return true;
            found = m_files.emplace(file, Entry{}).first;
        }
        found->second.hidden = name;
        return false;
    }

    // An open by the hidden `name` (SOURCE-relative) is about to begin; it
    // ends with openingEnds, after opened() has counted it if it succeeded.
    void openingBegins(const std::string& name) {
        std::lock_guard lock(m_mutex);
        ++m_openings[name];
    }

    // An open announced by openingBegins has ended, counted or failed. When
    // it was the last under way, a file of that hidden name whose opens had
    // all ended meanwhile is removed now.
    void openingEnds(const std::string& name) {
        std::lock_guard lock(m_mutex);
        const auto opening = m_openings.find(name);
        if (opening == m_openings.end() || --opening->second > 0) return;
        m_openings.erase(opening);
        for (auto entry = m_files.begin(); entry != m_files.end();) {
            if (entry->second.opens == 0 && entry->second.hidden == name) {
                const FileId file = entry->first;
                entry = m_files.erase(entry);
                m_remove(file, name);
            } else {
                ++entry;
            }
        }
    }

    // How many of the `links` SOURCE counts for `file` the mount hides, so
    // that a file removed while open shows the links it has left, as on a
    // local disk: 0 or 1. libfuse hides the hidden name's link itself in its
    // answers to stat, though not in those to a change of attributes (which
    // the kernel caches as well), and not at all once it has seen the
    // node's last release, which may come while an open by the hidden name
    // is under way. A file of one link left shows 0 in either case (libfuse
    // takes none below 0); one of several names shows one too many in the
    // answer to a change of attributes.
    [[nodiscard]] unsigned linksToHide(const FileId& file, nlink_t links) {
        if (links == 0) return 0;
        std::lock_guard lock(m_mutex);
        const auto found = m_files.find(file);
        if (found == m_files.end() || !found->second.hidden) return 0;
        return links == 1 || found->second.unmarked ? 1 : 0;
    }

    // A rename by a program of something at `from` (SOURCE-relative): a
    // hidden file given another name is kept, as its owner asked.
    void renamedAway(const std::string& from) {
        std::lock_guard lock(m_mutex);
        for (auto entry = m_files.begin(); entry != m_files.end();) {
            std::optional<std::string>& hidden = entry->second.hidden;
            if (hidden && (*hidden == from || hidden->rfind(from + "/", 0) == 0)) {
                hidden.reset();
                entry->second.unmarked = false;
            }
            // A file kept for an open under way, now nobody's to remove.
            if (entry->second.opens == 0 && !hidden)
                entry = m_files.erase(entry);
            else
                ++entry;
        }
    }

private:
    struct Entry {
        unsigned opens = 0;
        std::optional<std::string> hidden;
        // Its last counted open ended while an open by the hidden name was
        // under way: libfuse's node no longer counts as hidden.
        bool unmarked = false;
    };
    const Remove m_remove;
    std::mutex m_mutex;  // guards the members below; m_remove is called under it
    // Files with opens, or (opens 0) hidden ones kept for an open under way.
    std::unordered_map<FileId, Entry, FileId::Hash> m_files;
    // Opens under way by each hidden name.
    std::unordered_map<std::string, unsigned> m_openings;
};

}  // namespace platform::fuse_backing
