/*
 * Turns a file argument into the list of regular, non-hidden files it names. fullPathOf works on
 * the text alone; findMatchingFiles takes such a path, tries it literally first and only then
 * scans its one directory, with isFoundFile filtering both routes. A missing file and an
 * unreadable directory both give an empty list.
 */
#include "program/core/FileSearch.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

bool isFoundFile(const std::string& path, std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    // lstat judges a link itself, not its target, so a link to a regular file fails S_ISREG.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

bool holdsGlobCharacter(std::string_view name) { return name.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

std::optional<std::string> fullPathOf(std::string_view pattern, std::string_view currentDirectory) {
    std::string joined;
    if (!pattern.empty() && pattern.front() == '/') {
        joined = pattern;
    } else {
        joined = currentDirectory;
        joined += '/';
        joined += pattern;
    }
    std::string out;
    out.reserve(joined.size());
    std::size_t i = 0;
    // With "/home" and "a//./b/." the joined text "/home/a//./b/." becomes "/home/a/b": "/." is
    // skipped as a pair, and a slash is dropped when the output already ends in one.
    while (i < joined.size()) {
        if (joined[i] == '/') {
            // "/./" and a trailing "/." go; so does the second "/" of "//".
            if (i + 1 < joined.size() && joined[i + 1] == '.' &&
                (i + 2 == joined.size() || joined[i + 2] == '/')) {
                i += 2;
                if (out.empty()) out += '/';
                continue;
            }
            if (!out.empty() && out.back() == '/') { ++i; continue; }
        }
        out += joined[i++];
    }
    if (out.empty()) out = "/";
    // PATH_MAX counts the closing zero byte, hence ">="; NAME_MAX does not, so a component of
    // exactly that length passes below.
    if (out.size() >= PATH_MAX) return std::nullopt;
    for (std::size_t start = 0; start < out.size();) {
        std::size_t end = out.find('/', start);
        if (end == std::string::npos) end = out.size();
        if (end - start > NAME_MAX) return std::nullopt;
        start = end + 1;
    }
    return out;
}

std::string currentDirectory() {
    // Given a null buffer, getcwd allocates one with malloc, so it must go back through free.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

std::vector<std::string> findMatchingFiles(const std::string& pattern) {
    std::vector<std::string> found;
    const auto slash = pattern.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
    const std::string namePart = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    struct stat st {};
    // An existing file called "a[1].txt" is taken as itself; the pattern reading, which would
    // match "a1.txt", applies only when lstat fails.
    if (::lstat(pattern.c_str(), &st) == 0 || !holdsGlobCharacter(namePart)) {
        if (isFoundFile(pattern, namePart)) found.push_back(pattern);
        return found;
    }

    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // FNM_PERIOD: a leading "." is never matched by a wildcard, as in a
        // shell; hidden files are left out below in any case.
        if (::fnmatch(namePart.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
        std::string path = directory + std::string(name);
        if (isFoundFile(path, name)) found.push_back(std::move(path));
    }
    // Every path shares the directory prefix, so this orders by name, bytewise: "B" comes before
    // "a".
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace core
