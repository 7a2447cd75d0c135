/*
 * Turns changes under way into checked text lines and reads such text back. A line is made of
 * fields joined by single blanks, with paths encoded so that a blank can only separate fields, and
 * finishLine closes it with the check. parse takes the text apart the same way and applies F and R
 * lines to the C line of the same number read before them. The ChangeRecord methods join the lines
 * of a group and hand them to append in one call.
 */
#include "program/core/ChangeJournal.h"

#include "program/core/ContentHash.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace core {

namespace {


constexpr char kHexDigits[] = "0123456789abcdef";

// Fills the digits from the right, four bits at a time, keeping leading zeros. Digits beyond the
// width are dropped: hex64(0x1F, 4) gives "001f".
std::string hex64(std::uint64_t value, int digits = 16) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
    return out;
}

// The check is the low 32 bits of the content hash as 8 hex digits. It covers the payload alone,
// not the " ~" mark or the line end.
std::string lineCheck(std::string_view payload) {
    ContentHash hash;
    hash.add(payload.data(), payload.size());
    return hex64(hash.value() & 0xFFFFFFFFu, 8);
}

// "/my file" becomes "/my%20file". A newline is encoded too, so a path can never end a line early,
// and "%" itself is, so decoding is unambiguous.
std::string encodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // pass the test for 0x20 and below.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == '%' || byte == 0x7F) {
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes encodePath, taking hex digits of either case. A malformed escape, a path that is not
// absolute or one holding a NUL, which would cut the name short in a system call, gives nullopt.
std::optional<std::string> decodePath(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // In "/a%20" the "%" is at 2 and the last digit at 4, within the size of 5; "/a%2" has
        // size 4 and is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// The check must be taken before the mark is added, since parse computes it over the text before
// the mark.
std::string finishLine(std::string payload) {
    const std::string check = lineCheck(payload);
    payload += " ~";
    payload += check;
    payload += '\n';
    return payload;
}

// Blanks are not merged: two in a row, or one at the end, give an empty field. parse relies on
// this when it compares exact field counts.
std::vector<std::string_view> fieldsOf(std::string_view payload) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= payload.size()) {
        const auto blank = payload.find(' ', start);
        const auto end = blank == std::string_view::npos ? payload.size() : blank;
        fields.push_back(payload.substr(start, end - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return fields;
}

// The whole text must be the number: "12x", an empty field and a value too large for the type all
// give nullopt.
template <typename Number>
std::optional<Number> numberOf(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}




}  // namespace

namespace changerecord {

std::string headerLine() { return finishLine(std::string(kFirstLine)); }

std::string intentLine(std::int64_t seconds, std::string_view file) {
    return finishLine("I " + std::to_string(seconds) + " " + encodePath(file));
}

// Sizes, device and inode are decimal and the hash is hex, as parse expects. The direction is
// written as its enum value, so those characters are part of the record format.
std::string writtenLine(const ChangeEntry& entry) {
    const BackupIdentity& id = entry.written;
    return finishLine("C " + std::to_string(entry.index) + " " + static_cast<char>(entry.direction) + " " +
                      std::to_string(entry.originalSize) + " " + encodePath(entry.file) + " " +
                      encodePath(entry.backup) + " " + std::to_string(id.device) +
                      " " + std::to_string(id.inode) + " " + std::to_string(id.size) + " " + hex64(id.hash));
}

std::string finishedLine(std::uint32_t index, bool keep) {
    return finishLine("F " + std::to_string(index) + (keep ? " 1" : " 0"));
}

std::string resolvedLine(std::uint32_t index) { return finishLine("R " + std::to_string(index)); }

std::optional<RecordContents> parse(std::string_view text) {
    RecordContents contents;
    std::vector<std::size_t> position;  // entry number -> place in `entries`, or npos
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A last line without its line end was cut off while being written.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Searched from the end, since the mark finishLine added is the last one.
        const auto mark = line.rfind(" ~");
        if (mark == std::string_view::npos || lineCheck(line.substr(0, mark)) != line.substr(mark + 2)) {
            // A damaged first line rejects the whole text, while a damaged later line costs only
            // itself.
            if (first) return std::nullopt;
            continue;
        }
        const std::string_view payload = line.substr(0, mark);
        if (first) {
            if (payload != kFirstLine) return std::nullopt;
            first = false;
            continue;
        }
        const std::vector<std::string_view> fields = fieldsOf(payload);
        if (fields.size() < 2) continue;
        if (fields[0] == "I" && fields.size() == 3) {
            const auto seconds = numberOf<std::int64_t>(fields[1]);
            const auto file = decodePath(fields[2]);
            if (seconds && file) contents.intents.push_back(Intent{*seconds, *file});
            continue;
        }
        const auto index = numberOf<std::uint32_t>(fields[1]);
        if (!index) continue;
        // Finds the entry for this line's number, or nullptr when no C line gave it yet. The
        // pointer holds only until the next push_back, which may move the entries.
        auto entry = [&]() -> ChangeEntry* {
            if (*index >= position.size() || position[*index] == std::string::npos) return nullptr;
            return &contents.entries[position[*index]];
        };
        if (fields[0] == "C" && fields.size() == 10) {
            const auto size = numberOf<std::uint64_t>(fields[3]);
            const auto file = decodePath(fields[4]);
            const auto backup = decodePath(fields[5]);
            const auto device = numberOf<std::uint64_t>(fields[6]);
            const auto inode = numberOf<std::uint64_t>(fields[7]);
            const auto backupSize = numberOf<std::uint64_t>(fields[8]);
            const auto hash = numberOf<std::uint64_t>(fields[9], 16);
            // One unreadable field drops the whole C line; F and R lines of that number then find
            // no entry.
            if (!size || !file || !backup || !device || !inode || !backupSize || !hash ||
                (fields[2] != "E" && fields[2] != "D"))
                continue;
            if (entry() != nullptr) continue;
            if (*index >= position.size()) position.resize(*index + 1, std::string::npos);
            position[*index] = contents.entries.size();
            ChangeEntry added;
            added.index = *index;
            added.direction = fields[2] == "E" ? ChangeDirection::kEncrypt : ChangeDirection::kDecrypt;
            added.originalSize = *size;
            added.file = *file;
            added.backup = *backup;
            added.written = BackupIdentity{*device, *inode, *backupSize, *hash};
            contents.entries.push_back(std::move(added));
        } else if (fields[0] == "F" && fields.size() == 3) {
            ChangeEntry* found = entry();
            if (found == nullptr || (fields[2] != "0" && fields[2] != "1")) continue;
            found->finished = true;
            found->keep = fields[2] == "1";
        } else if (fields[0] == "R" && fields.size() == 2) {
            if (ChangeEntry* found = entry()) found->resolved = true;
        }
    }
    // Reached with the flag still set when the text is empty or its first line has no line end.
    if (first) return std::nullopt;
    return contents;
}

}  // namespace changerecord

bool ChangeRecord::intend(const std::vector<std::string>& files) {
    // The clock file systems stamp new files with (the coarse one), taken
    // down to an even second for file systems that keep coarser times: a
    // backup made after this line never looks older than it.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    // Clearing the lowest bit turns 1001 into 1000 and leaves 1000 as it is.
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) & ~std::int64_t{1};
    std::string lines;
    for (const std::string& file : files) lines += changerecord::intentLine(seconds, file);
    // An empty list counts as success without a write.
    return lines.empty() || append(lines);
}

// The index in each entry is what later F and R lines refer to, so it must be unique within the
// record.
bool ChangeRecord::written(const std::vector<ChangeEntry>& entries) {
    std::string lines;
    for (const ChangeEntry& entry : entries) lines += changerecord::writtenLine(entry);
    return lines.empty() || append(lines);
}

bool ChangeRecord::finished(const std::vector<std::pair<std::uint32_t, bool>>& entries) {
    std::string lines;
    for (const auto& [index, keep] : entries) lines += changerecord::finishedLine(index, keep);
    return lines.empty() || append(lines);
}

bool ChangeRecord::resolved(const std::vector<std::uint32_t>& entries) {
    std::string lines;
    for (const std::uint32_t index : entries) lines += changerecord::resolvedLine(index);
    return lines.empty() || append(lines);
}

}  // namespace core
