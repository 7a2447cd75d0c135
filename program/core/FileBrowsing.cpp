/*
 * Answers a file browser's questions straight from the file system, keeping no state between
 * calls. A listing reads the directory, drops what leads to a directory, passes each remaining
 * name through the mask and sorts the result. The status line takes two steps: lookUpFile gathers
 * the attributes, then sizeLabelText formats them without touching the disk. Failures come back as
 * plain values (an empty list, nullopt, false or "/"), not as errors.
 */
#include "program/core/FileBrowsing.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core {

namespace {

// Letters compared as the old platform did, whatever the locale.
std::string upper(std::string_view text) { return platform::upperAscii(text); }

constexpr std::array<std::string_view, 6> kProgramExtensions = {"EXE", "BAT", "COM", "DLL", "OVR", "OVL"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string currentWorkingDirectory() {
    std::string buffer(4096, '\0');
    // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) until it does.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the unused zero bytes; left in, they would sit between the directory and a name
    // appended by joinPath.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    // The root already ends in its slash: "/" and "etc" give "/etc", not "//etc".
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool isReadableDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
}

bool nothingAt(const std::string& path) {
    struct stat st {};
    // errno is read only after stat has failed. A path below a regular file fails with ENOTDIR, so
    // it does not count as free.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool listsBefore(std::string_view a, std::string_view b) {
    const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                   [](char x, char y) { return asciiLower(x) < asciiLower(y); });
    if (less) return true;
    const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                                      [](char x, char y) { return asciiLower(x) < asciiLower(y); });
    // The byte order decides only between names equal when folded: "README" comes before "readme".
    // Without the check of greater, "B" would sort before "a".
    return !greater && a < b;
}

std::vector<std::string> listFiles(const std::string& directory, std::string_view mask) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry is skipped only when stat succeeds and finds a directory, so one that cannot be
        // examined stays listed.
        if (::stat(joinPath(directory, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (matchesMask(name, mask)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return listsBefore(a, b); });
    return names;
}

std::string_view fileNameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool matchesMask(std::string_view name, std::string_view mask) {
    if (mask == "*.*" || mask == "*.???") return true;
    return ::fnmatch(std::string(mask).c_str(), std::string(name).c_str(), FNM_CASEFOLD) == 0;
}

bool isProgramFile(std::string_view name) {
    name = fileNameOf(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    // "run.command" yields COM and counts as a program; a name ending in a full stop yields an
    // empty extension, which matches nothing.
    const std::string extension = upper(name.substr(dot + 1, 3));
    return std::find(kProgramExtensions.begin(), kProgramExtensions.end(), extension) != kProgramExtensions.end();
}

std::optional<FileAttributes> lookUpFile(const std::string& path) {
    struct stat st {};
    // For a symbolic link, the size and date are the link's own, and it is marked as system.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileAttributes facts;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.hidden = fileNameOf(path).starts_with('.');
    facts.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    facts.system = !S_ISREG(st.st_mode);
    facts.modified = static_cast<std::int64_t>(st.st_mtime);
    return facts;
}

std::string sizeLabelText(const FileAttributes& facts) {
    // The remainder is rounded up: 1 byte shows 0.1 and 1536 bytes show 1.6, so only an empty file
    // shows 0.0.
    std::string text = std::to_string(facts.size / 1024) + "." + std::to_string((facts.size % 1024 + 99) / 100) + " Kb";
    text += "  ";
    text += facts.archive ? 'A' : ' ';
    text += facts.hidden ? 'H' : ' ';
    text += facts.readOnly ? 'R' : ' ';
    text += facts.system ? 'S' : ' ';
    if (facts.modified) {
        const std::time_t when = static_cast<std::time_t>(*facts.modified);
        std::tm local{};
        // The month indexes kMonths, so it is range-checked first; if the conversion fails, the
        // label simply ends without a date.
        if (::localtime_r(&when, &local) != nullptr && local.tm_mon >= 0 && local.tm_mon < 12) {
            char date[32];
            std::snprintf(date, sizeof date, "  %02d %s %04d", local.tm_mday, kMonths[static_cast<std::size_t>(local.tm_mon)],
                          local.tm_year + 1900);
            text += date;
        }
    }
    return text;
}

}  // namespace core
