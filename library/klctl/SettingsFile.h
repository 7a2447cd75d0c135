#pragma once
// The settings file that `klctl load` hands to kl386, and the settings block
// it becomes (the block SET_POINTER_TO_REALMODE takes).
//
// One setting a line, `name = value`; blank lines and lines starting with '#'
// are skipped. A value is taken without the blanks around it, or verbatim
// between double quotes ("ABC   " keeps its blanks).
//
//   key = TEXT              the key's value as in the key book, 4 to 16
//                           bytes as written (blanks between quotes count),
//                           as the key book takes its values; upper-cased and
//                           blank-padded to 16 as the key book stores them
//   key-name = NAME         the name new headers get and existing ones are
//                           compared with, 1 to 8 bytes, not beginning with
//                           '@' (the mark of the monitor's key in a header);
//                           upper-cased and blank-padded to 8 as the key book
//                           stores its names
//   application = PATH      optional: the designated application's program
//                           file; its name and check value come from the file
//   application-options = N 1 (default with an application): only it is
//                           served; 3: it may also not start a command shell
//   application-check = S X optional: the expected 16-bit sum and 8-bit XOR,
//                           instead of the file's own
//   encrypt = PATTERN       new files where PATTERN names are encrypted
//   exclude = PATTERN       ... are not (carves an exception out of a rule)
//   encrypt-names = PATTERN, exclude-names = PATTERN
//                           the same, with the pattern's last component also
//                           matched against the name of files below
//
// Patterns name places in the mount as the driver sees them: the mount's drive
// letter, ':', and the path in it, e.g. C:\MAIL\*.MSG; or a path of this
// system below the mount point (/home/ann/plain/MAIL/*.MSG), which is taken
// in its drive form. A path outside the mount, or another drive's letter,
// could never match and is refused. '/' is taken for '\',
// and patterns and the application's name are upper-cased, since the driver
// compares upper-cased paths and names and a lower-case pattern would never
// match. The rules keep the order of the file: among equally long matches
// the later one wins.

#include "platform/Secret.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klctl {

inline constexpr std::size_t kKeyTextSize = 16;
inline constexpr std::size_t kKeyTextMin = 4;  // the key book's shortest value
inline constexpr std::size_t kKeyNameSize = 8;
inline constexpr std::size_t kAppNameMax = 12;  // the driver knows programs by 12 characters
inline constexpr std::size_t kBlockSize = 4096;

struct Rule {
    std::uint8_t flags = 0;
    std::string pattern;
};

struct Settings {
    platform::Secret keyText;
    std::string keyName;
    std::string applicationPath;
    std::string appName;
    std::uint8_t appOptions = 0;
    bool explicitCheck = false;
    std::uint16_t appSum = 0;
    std::uint8_t appXor = 0;
    std::vector<Rule> rules;
};

// The mount that settings are for: its directory and its drive letter.
struct MountPlace {
    std::string mountPoint;  // absolute
    char drive = 'C';
};

// The drive form of an absolute path of this system that lies in the mount
// at `place` ("C:\SECRET" for /home/ann/plain/SECRET, "C:\" for the mount
// itself, a closing '/' kept as '\'), nothing when it lies outside. '.' and
// '..' are taken away as written; a symbolic link on the way, to the mount
// point or to a place in it, is followed where it exists. Case is kept.
std::optional<std::string> driveFormOf(std::string_view path, const MountPlace& place);

struct ParseError {
    int line = 0;  // 0: the file as a whole
    std::string message;
};

// The name by which the driver knows the program in file `path`: its last
// component, upper-cased, cut to 12 characters.
std::string programNameOf(std::string_view path);

// Reads the settings from `text`, for the mount at `place` (none: not known,
// and then rules written as paths of this system are refused). The key text
// is never part of an error message.
bool parseSettings(std::string_view text, Settings& settings, ParseError& error,
                   const MountPlace* place = nullptr);

// A settings block of kBlockSize bytes that wipes itself.
class SettingsBlock {
public:
    SettingsBlock() : m_bytes(kBlockSize, 0) {}
    SettingsBlock(const SettingsBlock&) = delete;
    SettingsBlock& operator=(const SettingsBlock&) = delete;
    ~SettingsBlock() { platform::wipeMemory(m_bytes.data(), m_bytes.size()); }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    std::uint8_t operator[](std::size_t i) const { return m_bytes[i]; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Lays the settings out as a block (application check value already
// settled). False with a message when they do not fit into the 4096 bytes.
bool buildBlock(const Settings& settings, SettingsBlock& block, std::string& message);

}  // namespace klctl
