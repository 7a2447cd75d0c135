/*
 * Classifies file names by their extension and shortens a program's path to the name it is known
 * by. Both isProgramExtension overloads end in one table comparison, and requestProgramNameOf
 * builds on programNameOf, so the two names differ only in case.
 */
#include "driver/ProgramFiles.h"

#include <array>

namespace driver {

namespace {
constexpr std::array<std::string_view, 6> kProgramExtensions{"OV?", "COM", "EXE", "SYS", "DLL", "BAT"};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool isProgramExtension(std::string_view fileName) {
    if (fileName.empty()) return false;
    // Blanks pad a short extension: "A.CO" gives "CO " and fails against COM, while "A.EXEC" is
    // cut to EXE and matches.
    std::array<char, 3> extension{' ', ' ', ' '};
    const std::size_t dot = fileName.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view after = fileName.substr(dot + 1, 3);
        for (std::size_t i = 0; i < after.size(); ++i) extension[i] = upper(after[i]);
    }
    for (std::string_view program : kProgramExtensions) {
        bool same = true;
        // The '?' accepts the padding blank too, so "X.OV" matches OV? just as "X.OVL" does.
        for (std::size_t i = 0; i < 3 && same; ++i) same = program[i] == '?' || program[i] == extension[i];
        if (same) return true;
    }
    return false;
}

bool isProgramExtension(const platform::ParsedPath& path) {
    if (path.elements.empty()) return false;
    return isProgramExtension(path.elements.back());
}

std::string programNameOf(std::string_view path) {
    const std::size_t sep = path.find_last_of("\\/");
    const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    return std::string(name.substr(0, kProgramNameSize));
}

std::string requestProgramNameOf(std::string_view executablePath) {
    std::string name = programNameOf(executablePath);
    for (char& c : name) c = upper(c);
    return name;
}

}  // namespace driver
