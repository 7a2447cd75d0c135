/*
 * Turns the text of a settings file into a Settings value and lays that value out as the
 * fixed-size block for the driver. parseSettings goes through the text line by line and stops at
 * the first error; a rule passes through rulePattern, which uses driveFormOf to rewrite paths of
 * this system and refuses patterns that could never match. Between parseSettings and buildBlock
 * the caller settles the application's name and check value, since buildBlock copies what it finds
 * without looking at the program file. The path helpers work on lists of names, so comparisons
 * fall on whole components.
 */
#include "library/klctl/SettingsFile.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace klctl {

namespace {

// Gives a view into the same text, so the result lives no longer than its argument. '\r' counts as
// a blank, which lets files with CR LF line ends parse like others.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes decimal, or hexadecimal after 0x: "255" and "0xFF" both give 255. A bare "0x" is too short
// for the prefix test, is read as decimal and fails at the 'x'. `value` may have been written even
// when the result is false.
bool parseNumber(std::string_view text, unsigned long maximum, unsigned long& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12x" fails, and so does a number too large for the type.
    // No sign is accepted either, because from_chars takes none for an unsigned type.
    return ec == std::errc() && end == text.data() + text.size() && value <= maximum;
}

std::string patternOf(std::string_view value) {
    std::string pattern = platform::upperAscii(value);
    for (char& c : pattern)
        if (c == '/') c = '\\';
    return pattern;
}

// The names of an absolute path with '.' and '..' taken away as written.
std::vector<std::string> namesOf(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // `<=` lets the last round start at the very end of the path, where the name is empty and
    // skipped; `end + 1` then passes the size and ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        // "/a/./b/../c" gives a, c. A ".." with nothing left to take away is dropped, so "/../a"
        // is just a.
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return names;
}

// Writes names from `from` up to but not including `to` as an absolute path; an empty range is the
// root.
std::string joined(const std::vector<std::string>& names, std::size_t from, std::size_t to) {
    std::string path;
    for (std::size_t i = from; i < to; ++i) path += "/" + names[i];
    return path.empty() ? "/" : path;
}

// `names` below `base`: the names that follow, or nothing.
std::optional<std::vector<std::string>> below(const std::vector<std::string>& names,
                                              const std::vector<std::string>& base) {
    // The size test must come first, since std::equal reads as many names as `base` has. Comparing
    // whole names keeps /home/ann/plain2 from counting as below /home/ann/plain.
    if (names.size() < base.size() || !std::equal(base.begin(), base.end(), names.begin())) return std::nullopt;
    return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(base.size()), names.end());
}

// The path with its longest existing beginning resolved (links followed).
std::vector<std::string> resolvedNames(const std::vector<std::string>& names) {
    for (std::size_t n = names.size(); n > 0; --n) {
        char resolved[PATH_MAX];
        if (::realpath(joined(names, 0, n).c_str(), resolved) == nullptr) continue;
        std::vector<std::string> out = namesOf(resolved);
        out.insert(out.end(), names.begin() + static_cast<std::ptrdiff_t>(n), names.end());
        return out;
    }
    return names;
}

// Looks at the first two characters only, so "C:" and "C:NAME" pass as well as "C:\NAME".
bool isDriveForm(std::string_view value) {
    return value.size() >= 2 && value[1] == ':' &&
           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
}

// A rule's pattern, or false with the reason it could never match.
bool rulePattern(std::string_view name, std::string_view value, const MountPlace* place, std::string& pattern,
                 std::string& problem) {
    std::string quoted(1, '"');
    quoted.append(value).push_back('"');
    if (!value.empty() && value.front() == '/') {
        if (!place) {
            problem = quoted + " is a path of this system, and the mount it is for is not known: write the place "
                      "in the mount's drive form, e.g. C:\\SECRET";
            return false;
        }
        // The path is compared with the mount in its own case, as names of this system differ by
        // case; upper-casing waits until the drive form is known.
        const std::optional<std::string> driveForm = driveFormOf(value, *place);
        const std::string root = std::string(1, place->drive) + ":\\";
        if (!driveForm) {
            // A mount at "/" is left out here, so that the message shows /SECRET and not //SECRET.
            const std::string at = place->mountPoint == "/" ? "" : place->mountPoint;
            problem = quoted + " lies outside the mount at " + place->mountPoint +
                      ", so the rule could never match: name a place in the mount, in its drive form (" + root +
                      "SECRET is " + at + "/SECRET) or as a path below " + place->mountPoint;
            return false;
        }
        if (*driveForm == root) {
            // Written as the mount itself, the rule is meant for the whole
            // mount; its drive form takes only the files in the root.
            problem = quoted + " is the mount itself, whose drive form " + root +
                      " takes only the files directly in the mount's root: write \"" + std::string(name) + " = " +
                      root + "\" for those, or \"encrypt-names = " + root +
                      "*.*.*\" for every file of the mount (names with up to two dots)";
            return false;
        }
        pattern = patternOf(*driveForm);
        return true;
    }
    // Clearing bit 0x20 upper-cases a letter ('d' 0x64 becomes 'D' 0x44); isDriveForm has to come
    // first because this holds for letters only. Without a known place the drive letter goes
    // unchecked.
    if (place && isDriveForm(value) && (value[0] & ~0x20) != place->drive) {
        const std::string at = place->mountPoint == "/" ? "" : place->mountPoint;
        problem = quoted + " names drive " + std::string(1, static_cast<char>(value[0] & ~0x20)) +
                  ":, but the mount at " + place->mountPoint + " is drive " + std::string(1, place->drive) +
                  ":, so the rule could never match (" + std::string(1, place->drive) + ":\\SECRET is " + at +
                  "/SECRET)";
        return false;
    }
    // A pattern with a folder in it is compared from the path's first
    // character on, and every path of a mount begins with its drive: one
    // that begins with neither a drive nor a wildcard takes nothing.
    const std::string written = patternOf(value);
    const bool hasFolder = written.find('\\', 1) != std::string::npos || (written.size() > 1 && written[0] == '\\');
    if (hasFolder && !isDriveForm(value) && written[0] != '*' && written[0] != '?') {
        const char drive = place ? place->drive : 'C';
        const std::string at = place ? (place->mountPoint == "/" ? "" : place->mountPoint) : "";
        problem = quoted + " names no drive, so the rule could never match: write the place in the mount's drive "
                  "form (" + std::string(1, drive) + ":\\SECRET" + (place ? " is " + at + "/SECRET" : std::string()) +
                  ")" + (place ? " or as a full path below " + place->mountPoint : std::string()) +
                  (value.front() == '~' ? "; a ~ is not expanded here" : "");
        return false;
    }
    pattern = written;
    return true;
}

}  // namespace

// A path that lies below the mount as written is settled without touching the file system; links
// are looked up only when that comparison fails.
std::optional<std::string> driveFormOf(std::string_view path, const MountPlace& place) {
    if (path.empty() || path.front() != '/' || place.mountPoint.empty()) return std::nullopt;
    const bool closingSlash = path.size() > 1 && path.back() == '/';
    const std::vector<std::string> names = namesOf(path);
    const std::vector<std::string> mountNames = namesOf(place.mountPoint);
    std::optional<std::vector<std::string>> rest = below(names, mountNames);
    if (!rest) {
        // Links on the way: the mount point's own, or the path's.
        const std::vector<std::string> resolvedMount = resolvedNames(mountNames);
        const std::vector<std::string> resolvedPath = resolvedNames(names);
        // Three pairings remain: the mount point reached by a link and the path written out, the
        // path reached by a link and the mount written out, and links in both. The first that fits
        // decides.
        rest = below(names, resolvedMount);
        if (!rest) rest = below(resolvedPath, mountNames);
        if (!rest) rest = below(resolvedPath, resolvedMount);
    }
    if (!rest) return std::nullopt;
    // The braces make a string of these two characters; parentheses would be read as a count and a
    // fill character.
    std::string driveForm{place.drive, ':'};
    for (const std::string& name : *rest) driveForm += "\\" + name;
    // The mount itself needs the backslash to become "C:\" instead of "C:". One test covers both
    // cases, so a mount written with a closing '/' still gets a single backslash.
    if (rest->empty() || closingSlash) driveForm += '\\';
    return driveForm;
}

// "/usr/bin/vim.basic" gives "VIM.BASIC", and "gnome-terminal" is cut to "GNOME-TERMIN". A path
// ending in '/' gives an empty name.
std::string programNameOf(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return platform::upperAscii(base.substr(0, kAppNameMax));
}

// `settings` is filled as lines are read and not cleared first, so it should come in fresh and may
// be half filled after a failure. A setting given twice takes the later value, whereas rules add
// up.
bool parseSettings(std::string_view text, Settings& settings, ParseError& error, const MountPlace* place) {
    bool haveKey = false;
    bool haveName = false;
    bool haveOptions = false;
    int lineNumber = 0;
    // Editors of the old platform's home begin a file with a byte order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = trimmed(line);
        // '#' starts a comment only as the first character of the trimmed line; after a value it
        // belongs to the value.
        if (line.empty() || line[0] == '#') continue;
        // The split is at the first '=', so a value may contain further ones.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = {lineNumber, "expected \"name = value\""};
            return false;
        }
        const std::string_view name = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        // Quotes go after the outer trimming, which keeps the blanks between them. A quote on one
        // side only stays part of the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The block ends names and patterns with a zero byte, so one inside a value would cut it
        // short and have the rest read as the next item.
        if (value.find('\0') != std::string_view::npos) {
            error = {lineNumber, "a value may not hold a zero byte"};
            return false;
        }

        if (name == "key") {
            // A key the key book could never hold is a slip of the user's
            // (key = hi where the book's value is HIPPO): it would match no
            // file the program encrypts.
            if (value.size() < kKeyTextMin || value.size() > kKeyTextSize) {
                error = {lineNumber, "the key must have 4 to 16 characters, as a key book value has"};
                return false;
            }
            // "hippo" becomes "HIPPO" and 11 blanks. This copy is an ordinary string, so it is
            // overwritten once keyText has taken the text.
            std::string padded = platform::upperAscii(value);
            padded.resize(kKeyTextSize, ' ');
            settings.keyText.assign(padded);
            platform::wipeMemory(padded.data(), padded.size());
            haveKey = true;
        } else if (name == "key-name") {
            // A header whose key name begins with '@' marks a file of the
            // resident monitor's key, and the key book never makes such a
            // name: new files under it would be taken for monitor files.
            if (value.empty() || value.size() > kKeyNameSize || value.front() == '@') {
                error = {lineNumber, "the key name must have 1 to 8 characters and not begin with \"@\""};
                return false;
            }
            // The key book holds upper-case names only, and headers carry the
            // book's name: a lower-case name could match no book key.
            settings.keyName = platform::upperAscii(value);
            haveName = true;
        } else if (name == "application") {
            if (value.empty()) {
                error = {lineNumber, "the application needs a program file"};
                return false;
            }
            settings.applicationPath = std::string(value);
            // A first name from the path as written; prepareSettings replaces it with the name of
            // the file that the links lead to.
            settings.appName = programNameOf(value);
            // The default gives way to options already read, so the two lines may come in either
            // order: application-options = 3 ahead of the application stays 3.
            if (!haveOptions) settings.appOptions = 1;
        } else if (name == "application-options") {
            unsigned long options = 0;
            if (!parseNumber(value, 255, options)) {
                error = {lineNumber, "application-options must be a number from 0 to 255"};
                return false;
            }
            settings.appOptions = static_cast<std::uint8_t>(options);
            haveOptions = true;
        } else if (name == "application-check") {
            const auto blank = value.find_first_of(" \t");
            unsigned long sum = 0;
            unsigned long xorValue = 0;
            // The test for a missing blank must stay first, since the substr calls need a real
            // position. "0x1234 0x56" gives the sum 0x1234 and the XOR value 0x56.
            if (blank == std::string_view::npos || !parseNumber(value.substr(0, blank), 0xFFFF, sum) ||
                !parseNumber(trimmed(value.substr(blank)), 0xFF, xorValue)) {
                error = {lineNumber, "application-check must be a sum (0 to 65535) and an XOR value (0 to 255)"};
                return false;
            }
            // Tells prepareSettings to keep these values instead of working them out from the
            // program file.
            settings.explicitCheck = true;
            settings.appSum = static_cast<std::uint16_t>(sum);
            settings.appXor = static_cast<std::uint8_t>(xorValue);
        } else if (name == "encrypt" || name == "exclude" || name == "encrypt-names" || name == "exclude-names") {
            if (value.empty()) {
                error = {lineNumber, "a rule needs a pattern"};
                return false;
            }
            Rule rule;
            // Bit 0 means encrypt and bit 1 the -names form: exclude is 0, encrypt 1,
            // exclude-names 2 and encrypt-names 3.
            rule.flags = static_cast<std::uint8_t>((name.starts_with("encrypt") ? 0x01 : 0x00) |
                                                   (name.ends_with("-names") ? 0x02 : 0x00));
            std::string problem;
            if (!rulePattern(name, value, place, rule.pattern, problem)) {
                error = {lineNumber, problem};
                return false;
            }
            settings.rules.push_back(std::move(rule));
        } else {
            error = {lineNumber, "unknown setting \"" + std::string(name) + "\""};
            return false;
        }
    }
    if (!haveKey) {
        error = {0, "the settings name no key"};
        return false;
    }
    if (!haveName) {
        error = {0, "the settings name no key-name"};
        return false;
    }
    // Checked after the last line because the application may follow its options. Options of 0 are
    // accepted without an application.
    if (settings.appOptions != 0 && settings.appName.empty()) {
        error = {0, "application-options without an application"};
        return false;
    }
    return true;
}

// Expects a newly made block: bytes that are not written here keep the zeros of its constructor.
// After a failure the block may be partly filled.
bool buildBlock(const Settings& settings, SettingsBlock& block, std::string& message) {
    std::uint8_t* out = block.data();
    std::memcpy(out, "RwTk3.00", 8);
    std::memcpy(out + 8, settings.keyText.view().data(), std::min(settings.keyText.size(), kKeyTextSize));
    std::string name = settings.keyName;
    // Settings keeps the key name without padding, so the blanks are added here: "PROJ" gets four.
    name.resize(kKeyNameSize, ' ');
    std::memcpy(out + 24, name.data(), kKeyNameSize);  // bytes 32 to 39 stay zero
    out[40] = settings.appOptions;
    out[41] = static_cast<std::uint8_t>(settings.appSum & 0xFF);
    // Low byte first: a sum of 0x1234 is stored as 0x34, 0x12, the order in which prepareSettings
    // reads the calculated check value.
    out[42] = static_cast<std::uint8_t>(settings.appSum >> 8);
    out[43] = settings.appXor;
    std::size_t at = 44;
    // Appends a text and its closing zero at `at`, or writes nothing and returns false when both
    // do not fit.
    auto put = [&](std::string_view text) {
        if (at + text.size() + 1 > block.size()) return false;
        std::memcpy(out + at, text.data(), text.size());
        at += text.size();
        out[at++] = 0;
        return true;
    };
    // An empty name still takes its zero byte, so the rules then begin at byte 45; with
    // "VIM.BASIC" they begin at 54.
    if (!put(settings.appName)) {
        message = "the application's name is too long";
        return false;
    }
    for (const Rule& rule : settings.rules) {
        if (at + 1 > block.size()) break;
        // A rule takes its pattern's length plus two bytes, one for the flags and one for the
        // zero: 15 for "C:\MAIL\*.MSG".
        out[at++] = rule.flags;
        if (!put(rule.pattern)) {
            // The flags byte is already written, so the position moves to the end to make the
            // check after the loop fail; otherwise a shortened rule list could pass as complete.
            at = block.size();
            break;
        }
    }
    if (at + 1 > block.size()) {
        message = "the rules do not fit into the driver's 4096-byte area";
        return false;
    }
    // Ends the rule list. It stands where the next flags byte would be and differs from the values
    // 0 to 3 that parseSettings gives.
    out[at] = 0xFF;
    return true;
}

}  // namespace klctl
