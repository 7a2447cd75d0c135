/*
 * Two maps carry the state: one counts the live opens of each file by view, the other remembers
 * the version a file had when its last cached open ended. admit consults both to choose the
 * admission, and release feeds the second once a view's count falls to zero. Opens without the
 * cache, and forget, only ever take records away from it, so a doubt costs a fresh drop of the
 * pages and not a stale read. An entry lives until its counts and its names are all gone,
 * whichever ends last.
 */
#include "platform/fuse/CachedOpens.h"

#include <algorithm>

namespace platform::fuse_backing {

namespace {

// `path` with its leading `from` replaced by `to`, when `path` is `from` or
// lies below it.
bool moved(std::string& path, std::string_view from, std::string_view to) {
    if (path.size() < from.size() || std::string_view(path).substr(0, from.size()) != from) return false;
    // The match must end at a path component: moving "/a" to "/c" turns "/a/b" into "/c/b" but
    // leaves "/ab" alone.
    if (path.size() > from.size() && path[from.size()] != '/') return false;
    path.replace(0, from.size(), to);
    return true;
}

}  // namespace

CachedOpens::Admission CachedOpens::admit(const struct stat& st, View view, const std::string& mountPath) {
    const FileId file{st.st_dev, st.st_ino};
    std::lock_guard lock(m_mutex);
    Entry& entry = m_files[file];
    std::uint32_t& same = view == View::Served ? entry.served : entry.stored;
    const std::uint32_t other = view == View::Served ? entry.stored : entry.served;
    // A nonzero count means the entry existed before this call, so a refusal leaves no empty entry
    // behind. The refused open is not counted here.
    if (other != 0) {
        m_kept.erase(file);
        return Admission::Refused;
    }
    entry.path = mountPath;
    if (same++ != 0) return Admission::Joined;
    const auto kept = m_kept.find(file);
    if (kept == m_kept.end()) return Admission::First;
    if (entry.uncached != 0) {
        m_kept.erase(kept);
        return Admission::First;
    }
    // Both the view and the version must match: pages kept as Served at size 4096 give First to a
    // Stored open, and also to a Served one if the size or either time differs.
    const bool current = kept->second.view == view && kept->second.size == st.st_size &&
                         sameTime(kept->second.modified, st.st_mtim) && sameTime(kept->second.changed, st.st_ctim);
    // The record is used up whatever the outcome, since from here on the new open may change the
    // file; release writes another one.
    m_kept.erase(kept);
    return current ? Admission::FirstKept : Admission::First;
}

void CachedOpens::release(const FileId& file, View view, const struct stat* st, const struct timespec& now) {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(file);
    if (it == m_files.end()) return;
    std::uint32_t& count = view == View::Served ? it->second.served : it->second.stored;
    if (count > 0) --count;
    if (count != 0) return;
    // Read before the erase below, which may invalidate the iterator.
    const bool besideUncached = it->second.uncached != 0;
    if (it->second.unused()) m_files.erase(it);
    if (besideUncached) return;
    // A file changed within a tick of its clock before now could change
    // again without a new time stamp: only a settled one is kept.
    if (!st) return;
    if (!settledAt(*st, now)) return;
    // Dropping all the records bounds the map without tracking their age; the files concerned
    // merely get First at their next open.
    if (m_kept.size() >= kMaxKept) m_kept.clear();
    m_kept[file] = Kept{view, st->st_size, st->st_mtim, st->st_ctim};
}

void CachedOpens::beginUncached(const FileId& file) {
    std::lock_guard lock(m_mutex);
    ++m_files[file].uncached;
    m_kept.erase(file);
}

void CachedOpens::endUncached(const FileId& file) {
    std::lock_guard lock(m_mutex);
    // Comes before the lookup so that the record goes even when the file has no entry.
    m_kept.erase(file);
    const auto it = m_files.find(file);
    if (it == m_files.end()) return;
    if (it->second.uncached > 0) --it->second.uncached;
    if (it->second.unused()) m_files.erase(it);
}

void CachedOpens::forget(const FileId& file) {
    std::lock_guard lock(m_mutex);
    m_kept.erase(file);
}

void CachedOpens::forgetAll() {
    std::lock_guard lock(m_mutex);
    // The counts in m_files stay, because the admitted opens are still there and must go on
    // refusing the opposite view.
    m_kept.clear();
}

std::string CachedOpens::cachedPath(const FileId& file) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(file);
    // An entry can outlast its admitted opens through uncached opens or names, and its path is
    // then no longer reported.
    if (it == m_files.end() || (it->second.served == 0 && it->second.stored == 0)) return {};
    return it->second.path;
}

std::vector<std::string> CachedOpens::cachedPaths() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> paths;
    paths.reserve(m_files.size());
    for (const auto& [id, entry] : m_files)
        if (entry.served != 0 || entry.stored != 0) paths.push_back(entry.path);
    return paths;
}

void CachedOpens::renamed(std::string_view from, std::string_view to, bool exchanged) {
    std::lock_guard lock(m_mutex);
    const auto move = [&](std::string& path) {
        // The reverse move is tried only when the forward one did not match; otherwise a path just
        // moved to the new name would be moved straight back.
        if (!moved(path, from, to) && exchanged) (void)moved(path, to, from);
    };
    for (auto& [id, entry] : m_files) {
        move(entry.path);
        for (auto& name : entry.names) move(name.second);
    }
}

void CachedOpens::addName(const FileId& file, std::uint32_t open, const std::string& mountPath) {
    std::lock_guard lock(m_mutex);
    m_files[file].names.emplace_back(open, mountPath);
}

void CachedOpens::removeName(const FileId& file, std::uint32_t open) {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(file);
    if (it == m_files.end()) return;
    auto& names = it->second.names;
    names.erase(std::remove_if(names.begin(), names.end(), [&](const auto& name) { return name.first == open; }),
                names.end());
    if (it->second.unused()) m_files.erase(it);
}

std::vector<std::string> CachedOpens::otherNames(const FileId& file, std::uint32_t open) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> others;
    const auto it = m_files.find(file);
    if (it == m_files.end()) return others;
    const auto& names = it->second.names;
    // When the open has no name recorded, nothing is excluded. With opens 1 "/a", 2 "/b" and 3
    // "/b", asking for 1 gives "/b" once, and asking for 2 gives "/a".
    const auto own = std::find_if(names.begin(), names.end(), [&](const auto& name) { return name.first == open; });
    for (const auto& [number, path] : names)
        if ((own == names.end() || path != own->second) &&
            std::find(others.begin(), others.end(), path) == others.end())
            others.push_back(path);
    return others;
}

}  // namespace platform::fuse_backing
