/*
 * Loads a table of keys and replacement texts from a fixed-column text file, looks texts up in it,
 * and derives the file's default place from the program's path. Loading splits the bytes into
 * lines and appends an entry for each accepted line; lookup scans the entries in file order, so
 * the first of two equal keys wins.
 */
#include "program/core/MessageCatalogue.h"

#include "platform/AsciiText.h"

#include "platform/linux/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

using platform::upperAscii;

// Blanks are the only characters trimmed; tabs are text.
std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string MessageCatalogue::LoadMessageCatalogue(const std::string& path) {
    m_entries.clear();
    platform::linux_backing::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // A file that cannot be opened gives the same empty answer as a successful load, with the
    // table left empty.
    if (!fd || ::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return "the message catalogue " + path + " is not a regular file; it is not read";
    // A catalogue that cannot be read to its end keeps what was read so far:
    // every text without an entry simply stands as written.
    std::string text;
    char chunk[8192];
    for (;;) {
        // The offset is what has been gathered so far: 10000 bytes come as 8192, then 1808, and
        // the short read ends the loop.
        const auto got = platform::linux_backing::readFullAt(fd.get(), chunk, sizeof chunk, text.size());
        text.append(chunk, got.bytes);
        if (!got.ok() || got.bytes < sizeof chunk) break;
    }
    loadText(text);
    return {};
}

void MessageCatalogue::loadText(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Catalogues written on DOS end their lines in CR LF; the CR belongs
        // to the line end, not to the text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        addLine(line);
        // Without this stop, npos + 1 would wrap to 0 and the last line would be added forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

void MessageCatalogue::addLine(std::string_view line) {
    if (line.size() > kLineLimit) line = line.substr(0, kLineLimit);
    if (trimBlanks(line).empty()) return;
    const char first = upperAscii(line.front());
    // A line starting with a blank is skipped too, whatever follows.
    if (first != '&' && (first < 'A' || first > 'Z')) return;
    MessageEntry entry;
    entry.key = upperAscii(trimBlanks(line.substr(0, kKeyColumns)));
    if (line.size() > kKeyColumns) entry.text = std::string(trimBlanks(line.substr(kKeyColumns)));
    m_entries.push_back(std::move(entry));
}

std::string MessageCatalogue::TranslateText(std::string_view text) const {
    // Keys are cut to kKeyColumns, so a longer text cannot match.
    if (text.size() <= kKeyColumns && !m_entries.empty()) {
        const std::string key = upperAscii(text);
        for (const MessageEntry& entry : m_entries)
            if (entry.key == key) return entry.text;
    }
    return std::string(text);
}

std::string changeFileExt(std::string_view path, std::string_view newExt) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/a.b/c" gains the extension, and
    // nothing is cut.
    const bool hasExt = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
    std::string out(hasExt ? path.substr(0, dot) : path);
    out += newExt;
    return out;
}

std::string ProgramFileWithExt(std::string_view programPath, std::string_view ext) {
    return changeFileExt(programPath, "." + upperAscii(ext.substr(0, 4)));
}

std::string runningProgramPath() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path silently, so a full buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string catalogueLocation(const char* setting, std::string_view programPath) {
    if (setting != nullptr && *setting != '\0') return setting;
    return ProgramFileWithExt(programPath, "MSG");
}

}  // namespace core
