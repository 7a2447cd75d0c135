#pragma once
// The message catalogue: an optional text file that replaces any display text
// of the program by another, so that the program can be translated or given
// another brand without being rebuilt.
//
// File format, one entry per line: column 1 a letter or "&"; columns 1 to 20
// the key (upper-cased, blanks trimmed); column 21 to the end the text (blanks
// trimmed). Other lines are comments. Only the first 255 characters of a line
// count. The first entry of a key wins.

#include <string>
#include <string_view>
#include <vector>

namespace core {

class MessageCatalogue {
public:
    static constexpr std::size_t kKeyColumns = 20;
    static constexpr std::size_t kLineLimit = 255;

    // An empty catalogue: every text stands as written.
    MessageCatalogue() = default;

    // Reads the catalogue at `path`. A missing or unreadable file gives the
    // empty catalogue: the program then shows its own texts. Only a regular
    // file is read; the open does not block, so a FIFO put at the name never
    // holds the program. The result says why a file that is there was not
    // read ("... is not a regular file"), and is empty otherwise.
    std::string LoadMessageCatalogue(const std::string& path);
    // Adds the entries of catalogue text held in memory (tests, and the
    // loader above).
    void loadText(std::string_view text);
    void FreeMessageCatalogue() noexcept { m_entries.clear(); }

    // The text of the first entry whose key equals `text` upper-cased, or
    // `text` itself.
    std::string TranslateText(std::string_view text) const;

    bool empty() const noexcept { return m_entries.empty(); }

private:
    void addLine(std::string_view line);

    struct MessageEntry {
        std::string key;
        std::string text;
    };
    std::vector<MessageEntry> m_entries;  // in file order
};

// The running program's full path with its extension replaced by "." and
// `ext` upper-cased, `ext` cut to 4 characters: /opt/bin/tessaro gives
// /opt/bin/tessaro.MSG.
std::string ProgramFileWithExt(std::string_view programPath, std::string_view ext);

// The full path of the running program (/proc/self/exe), or empty.
std::string runningProgramPath();

// Where the catalogue is read from: the setting TESSARO_CATALOGUE when set and
// not empty, otherwise ProgramFileWithExt(program, "MSG").
std::string catalogueLocation(const char* setting, std::string_view programPath);

// Replaces the extension of `path`, the part from the last full stop after
// the last "/"; a name without one gets `newExt` appended. `newExt` includes
// its full stop.
std::string changeFileExt(std::string_view path, std::string_view newExt);

}  // namespace core
