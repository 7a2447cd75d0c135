/*
 * Writes and reads the small text file that describes a mount beside its control channel. Each
 * line is a name followed by values, parted by single spaces; formatStatus() escapes the values so
 * that they hold no space or line feed, and parseStatus() reverses this. writeStatusFile()
 * replaces the file in one step, and readStatusFile() checks what it has opened before it parses
 * it. The two directions must change together: a line name, field count or escape altered on one
 * side is lost or misread on the other.
 */
#include "library/klctl/MountStatus.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klctl {

namespace {

// The size above which readStatusFile() refuses a file, tested before memory is set aside for the
// text.
constexpr std::size_t kMaxStatusSize = 64 * 1024;

// The most bytes of a refused file's path that the status shows. A mount's
// paths have no limit, and the driver keeps its last refusals whole; each is
// written here at most four times this long (escaped), so that ten of them
// beside a mount point and rules of their own largest sizes stay within
// kMaxStatusSize.
constexpr std::size_t kShownPathBytes = 512;
constexpr std::string_view kLeftOut = "/...";

// A refused file's path as the status shows it: whole when it is short
// enough, else the mark that something is left out and its last components
// (whole: a name is never longer than 255 bytes).
std::string_view shownTail(std::string_view path) {
    if (path.size() <= kShownPathBytes) return path;
    // The mark's 4 bytes come off the 512, leaving the last 508 bytes of the path. A cut at that
    // place usually falls inside a name, so the tail then starts at its first '/', and the broken
    // name before it is dropped.
    std::string_view tail = path.substr(path.size() - (kShownPathBytes - kLeftOut.size()));
    const std::size_t slash = tail.find('/');
    if (slash != std::string_view::npos) return tail.substr(slash);
    // No separator at all: not inside a UTF-8 character at least.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    return tail;
}

std::string shownPath(std::string_view path) {
    const std::string_view tail = shownTail(path);
    // Equal sizes mean that nothing was cut, since a shortened tail has fewer bytes than the path.
    if (tail.size() == path.size()) return std::string(path);
    std::string shown(kLeftOut);
    if (tail.empty() || tail.front() != '/') shown.push_back('/');
    shown += tail;
    return shown;
}

// Turns control bytes, the space, 0x7F and the backslash into a backslash and three octal digits:
// a space becomes \040, a line feed \012. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
// readable.
std::string escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // char may be signed; without this cast bytes from 0x80 up would be negative and pass the
        // "<= 0x20" test.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03o", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The first digit goes only to 3, which keeps the value within a byte: \377 is 3*64 + 7*8
        // + 7 = 255. A backslash without three such digits after it is copied as it stands.
        if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '3' &&
            value[i + 2] >= '0' && value[i + 2] <= '7' && value[i + 3] >= '0' && value[i + 3] <= '7') {
            out += static_cast<char>((value[i + 1] - '0') * 64 + (value[i + 2] - '0') * 8 + (value[i + 3] - '0'));
            i += 3;
        } else {
            out += value[i];
        }
    }
    return out;
}

// Empty fields are kept, so an empty value still counts: "key-name " gives two fields, the second
// one empty. At least one field comes back even for an empty line. The views point into `line` and
// must not outlive its text.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// The whole text must be one number in the range of T: an empty text, "12x" or a value too large
// gives false.
template <typename T>
bool number(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string statusFileOf(const std::string& controlPath) { return controlPath + ".status"; }

std::string formatStatus(const MountStatus& status) {
    std::string text = "mount " + escaped(status.mountPoint) + "\n";
    text += std::string("drive ") + status.drive + "\n";
    text += std::string("settings ") + (status.settingsLoaded ? "loaded" : "none") + "\n";
    if (status.settingsLoaded) {
        text += "key-name " + escaped(status.keyName) + "\n";
        if (status.appOptions != 0 || !status.appName.empty())
            text += "application " + escaped(status.appName) + " " + std::to_string(status.appOptions) + "\n";
        for (const Rule& rule : status.rules)
            text += "rule " + std::to_string(rule.flags) + " " + escaped(rule.pattern) + "\n";
    }
    // The path is shortened before it is escaped; the other way round the cut could fall inside an
    // escape. Refusals are written even when no settings are loaded.
    for (const RefusalNote& refusal : status.refusals)
        text += "refusal " + std::to_string(refusal.time) + " " + escaped(refusal.program) + " " +
                escaped(shownPath(refusal.path)) + "\n";
    return text;
}

// Starts from a fresh MountStatus, so nothing of an earlier reading remains. Only the mount line
// is required. A bad number in a known line rejects the whole text, while a line with an unknown
// name or another field count is skipped.
bool parseStatus(std::string_view text, MountStatus& status) {
    status = MountStatus{};
    bool haveMount = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        const std::vector<std::string_view> f = fieldsOf(line);
        const std::string_view name = f[0];
        if (name == "mount" && f.size() == 2) {
            status.mountPoint = unescaped(f[1]);
            haveMount = !status.mountPoint.empty();
        } else if (name == "drive" && f.size() == 2 && f[1].size() == 1 && f[1][0] >= 'A' && f[1][0] <= 'Z') {
            status.drive = f[1][0];
        } else if (name == "settings" && f.size() == 2) {
            status.settingsLoaded = f[1] == "loaded";
        } else if (name == "key-name" && f.size() == 2) {
            status.keyName = unescaped(f[1]);
        } else if (name == "application" && f.size() == 3) {
            status.appName = unescaped(f[1]);
            if (!number(f[2], status.appOptions)) return false;
        } else if (name == "rule" && f.size() == 3) {
            unsigned flags = 0;
            // The range is tested before the cast, which would otherwise turn 256 into 0.
            if (!number(f[1], flags) || flags > 0xFF) return false;
            status.rules.push_back({static_cast<std::uint8_t>(flags), unescaped(f[2])});
        } else if (name == "refusal" && f.size() == 4) {
            RefusalNote refusal;
            if (!number(f[1], refusal.time)) return false;
            refusal.program = unescaped(f[2]);
            refusal.path = unescaped(f[3]);
            status.refusals.push_back(std::move(refusal));
        }
        // Anything else is left for later versions.
    }
    return haveMount;
}

// The text goes into a new file in the same directory, which rename() then puts in place of the
// old one. A reader therefore finds either the old status or the new one whole, and a failure
// leaves the old file as it was.
bool writeStatusFile(const std::string& path, const MountStatus& status) {
    const std::string text = formatStatus(status);
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // With the old leftover unlinked, O_EXCL insists on creating the file afresh and fails if
    // something has taken the name again. Mode 0600 lets only the owner read it.
    platform::linux_backing::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    if (!platform::linux_backing::writeFullAt(fd.get(), text.data(), text.size(), 0).ok()) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool readStatusFile(const std::string& path, MountStatus& status, std::string& problem) {
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOFOLLOW refuses a
    // link. The checks below use the open descriptor, so they concern the very file that is read.
    platform::linux_backing::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_size) > kMaxStatusSize) {
        problem = path + " is not the status file of a kl386 of yours";
        return false;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const auto read = platform::linux_backing::readFullAt(fd.get(), text.data(), text.size(), 0);
    if (!read.ok()) {
        problem = path + ": " + std::strerror(read.error);
        return false;
    }
    // The file may have become shorter since fstat(); the unread zero bytes at the end are cut
    // off.
    text.resize(read.bytes);
    if (!parseStatus(text, status)) {
        problem = path + " is not the status file of a kl386";
        return false;
    }
    return true;
}

}  // namespace klctl
