#include "platform/fuse/CachedOpens.h"

namespace platform::fuse_backing {

namespace {

// `path` with its leading `from` replaced by `to`, when `path` is `from` or
// lies below it.
bool moved(std::string& path, std::string_view from, std::string_view to) {
    if (path.size() < from.size() || std::string_view(path).substr(0, from.size()) != from) return false;
    if (path.size() > from.size() && path[from.size()] != '/') return false;
    path.replace(0, from.size(), to);
    return true;
}

}  // namespace

CachedOpens::Admission CachedOpens::admit(const FileId& file, View view, const std::string& mountPath) {
    std::lock_guard lock(m_mutex);
    Entry& entry = m_files[file];
    std::uint32_t& same = view == View::Served ? entry.served : entry.stored;
    const std::uint32_t other = view == View::Served ? entry.stored : entry.served;
    if (other != 0) return Admission::Refused;
    entry.path = mountPath;
    return same++ == 0 ? Admission::First : Admission::Joined;
}

void CachedOpens::release(const FileId& file, View view) {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(file);
    if (it == m_files.end()) return;
    std::uint32_t& count = view == View::Served ? it->second.served : it->second.stored;
    if (count > 0) --count;
    if (it->second.served == 0 && it->second.stored == 0) m_files.erase(it);
}

std::string CachedOpens::cachedPath(const FileId& file) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_files.find(file);
    return it == m_files.end() ? std::string() : it->second.path;
}

std::vector<std::string> CachedOpens::cachedPaths() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> paths;
    paths.reserve(m_files.size());
    for (const auto& [id, entry] : m_files) paths.push_back(entry.path);
    return paths;
}

void CachedOpens::renamed(std::string_view from, std::string_view to, bool exchanged) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_files)
        if (!moved(entry.path, from, to) && exchanged) (void)moved(entry.path, to, from);
}

}  // namespace platform::fuse_backing
