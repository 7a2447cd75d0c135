#pragma once
// What the main window's file browser decides and reads without widgets: the
// files of a directory that a filter lists and their order, which the "Not
// programs" filter removes, the status line of the current file, and the path
// helpers the browser needs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct FileFilter {
    const char* text;  // the entry of FilterCmb (a catalogue key)
    const char* mask;
};

// The entries of FilterCmb, in list order; entry 0 also hides programs.
inline constexpr std::array<FileFilter, 4> kFileFilters = {{
    {"Not programs (*.*)", "*.???"},
    {"All files (*.*)", "*.*"},
    {"Documents (*.doc)", "*.doc"},
    {"Text files (*.txt)", "*.txt"},
}};
inline constexpr int kNotProgramsFilter = 0;

// The current working directory; "/" when it cannot be read (removed, or
// not reachable any more).
std::string currentWorkingDirectory();

// `name` inside `directory`, with one "/" between them.
std::string joinPath(const std::string& directory, const std::string& name);

// Whether `path` is a directory whose entries this process may read: the
// browser shows a directory only then, and stays where it was otherwise.
bool isReadableDirectory(const std::string& path);

// Whether nothing is found at `path` (a link is followed, so a dangling one
// counts as nothing); a path that cannot be looked at for another reason, such
// as a directory without search permission, does not count as free.
bool nothingAt(const std::string& path);

// The order of the file list: by name, letters compared without regard to
// ASCII case; names equal that way keep the byte order, so that the order is
// total and the same on every read.
bool listsBefore(std::string_view a, std::string_view b);

// The names of the files in `directory` that pass `mask` (matchesMask), in
// list order: every entry that is not itself a directory and does not lead to
// one (a link to a directory is left out, a dangling link is listed, as the
// file system shows it). Empty when the directory cannot be read.
std::vector<std::string> listFiles(const std::string& directory, std::string_view mask);

// The part of `path` after its last "/" (all of it when there is none): the
// name a file is listed and shown under.
std::string_view fileNameOf(std::string_view path);

// Whether a file name passes a filter mask, letters compared without regard
// to case. "*.*" and "*.???" pass every name: with long names an extension
// may have more than three characters, and names without one are files too.
bool matchesMask(std::string_view name, std::string_view mask);

// Programs and their libraries, which the "Not programs" filter removes: the
// first three characters after the last full stop are EXE, BAT, COM, DLL, OVR
// or OVL, in any letter case.
bool isProgramFile(std::string_view name);

// The attributes of a file as the status line shows them: archive is not
// kept on Linux, hidden is a name beginning with ".", read-only a mode
// without any write permission, system anything but a regular file.
struct FileAttributes {
    std::uint64_t size = 0;
    bool archive = false;
    bool hidden = false;
    bool readOnly = false;
    bool system = false;
    std::optional<std::int64_t> modified;  // seconds since the epoch
};

// The file as found on disk (a link is not followed); nullopt when there is
// none.
std::optional<FileAttributes> lookUpFile(const std::string& path);

// FileLbl: "<size div 1024>.<(size mod 1024 + 99) div 100> Kb", two blanks,
// the letters A H R S or a blank for each, two blanks, the date as
// "dd mmm yyyy" in local time. The second number can reach 11 (2047 bytes
// show 1.11 Kb). Month names are English abbreviations, whatever the locale.
std::string sizeLabelText(const FileAttributes& facts);

}  // namespace core
